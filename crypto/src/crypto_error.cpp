#include "crypto/crypto_error.h"

#include <libintl.h>

namespace {

const char* text_of(int value)
{
    switch (value) {
    case 0:
        return "Success";
    case 512:
        return "Initialize error";
    case 513:
        return "Crypto object not initialized";
    case 514:
        return "Encryptor not created";
    case 515:
        return "Encrypt failure";
    case 516:
        return "Decrypt failure";
    case 517:
        return "Import key material error";
    case 518:
        return "Import public key error";
    case 519:
        return "Export container error";
    case 520:
        return "Export public key error";
    case 521:
        return "Export key material error";
    case 522:
        return "Create symmetric algorithm error";
    case 523:
        return "Create encryptor error";
    case 524:
        return "Create random algorithm error";
    case 525:
        return "Generate random generator error";
    case 526:
        return "Set initialize vector error";
    case 527:
        return "Set private parameter error";
    case 528:
        return "Hash algorithm initialize error";
    case 529:
        return "Invalid password";
    case 530:
        return "Initialization vector is empty";
    case 531:
        return "Key manager isn't initialized";
    case 532:
        return "Factory not initialized";
    case 533:
        return "Internal structure not initialized";
    case 534:
        return "Initialize sequence failed random check";
    case 535:
        return "Sequence is empty";
    case 536:
        return "Invalid container structure";
    case 537:
        return "Undefined encoding length";
    case 538:
        return "Internal error";
    default:
        return nullptr;
    }
}

}  // namespace

const char* crypto_category::name() const noexcept
{
    return "crypto";
}

std::string crypto_category::message(int value) const
{
    const char* text = text_of(value);
    if (text == nullptr)
        return std::string(dgettext("nrvlinux", "Unknown error: ")) + std::to_string(value);
    return dgettext("nrvlinux", text);
}

const std::error_category& make_crypto_category()
{
    static const crypto_category category;
    return category;
}

std::error_code make_error_code(crypto_error e)
{
    return {static_cast<int>(e), make_crypto_category()};
}

std::error_condition make_error_condition(crypto_error e)
{
    return {static_cast<int>(e), make_crypto_category()};
}
