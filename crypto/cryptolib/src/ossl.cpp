/*
 * Turns OpenSSL failures into cryptolib::Exception, and fetches ciphers and digests with the
 * algorithm name as the failed operation.
 */
#include "ossl.h"

#include <string>

#include <openssl/err.h>

#include "cryptolib/exception.h"

namespace cryptolib::ossl {

void fail(const char* operation)
{
    std::string message = std::string("crypto library: ") + operation + " failed";
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof(reason));
        message += ": ";
        message += reason;
    }
    // Only the first queued reason is reported; the rest are dropped with it.
    ERR_clear_error();
    throw Exception(message);
}

Cipher fetch_cipher(const char* name)
{
    Cipher cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    if (!cipher)
        fail(name);
    return cipher;
}

Md fetch_md(const char* name)
{
    Md md(EVP_MD_fetch(nullptr, name, nullptr));
    if (!md)
        fail(name);
    return md;
}

}  // namespace cryptolib::ossl
