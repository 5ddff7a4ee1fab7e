/*
 * Gives the crypto error codes 512 to 538 their messages under the category name "crypto". It also
 * provides the make_error_code and make_error_condition hooks that build codes in that one
 * category.
 */
#include "crypto/crypto_error.h"

namespace {

// Each entry pairs a crypto_error value with its message text.
constexpr foundation::error_entry crypto_messages[] = {
    {512, "Initialize error"},
    {513, "Crypto object not initialized"},
    {514, "Encryptor not created"},
    {515, "Encrypt failure"},
    {516, "Decrypt failure"},
    {517, "Import key material error"},
    {518, "Import public key error"},
    {519, "Export container error"},
    {520, "Export public key error"},
    {521, "Export key material error"},
    {522, "Create symmetric algorithm error"},
    {523, "Create encryptor error"},
    {524, "Create random algorithm error"},
    {525, "Generate random generator error"},
    {526, "Set initialize vector error"},
    {527, "Set private parameter error"},
    {528, "Hash algorithm initialize error"},
    {529, "Invalid password"},
    {530, "Initialization vector is empty"},
    {531, "Key manager isn't initialized"},
    {532, "Factory not initialized"},
    {533, "Internal structure not initialized"},
    {534, "Initialize sequence failed random check"},
    {535, "Sequence is empty"},
    {536, "Invalid container structure"},
    {537, "Undefined encoding length"},
    {538, "Internal error"},
};

}  // namespace

crypto_category::crypto_category() : table_category("crypto", crypto_messages) {}

const std::error_category& make_crypto_category()
{
    // A function-local static is created once, with thread-safe initialisation. Every code
    // therefore refers to the same category object and compares equal by it.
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
