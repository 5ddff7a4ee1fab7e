#pragma once

#include <memory>

#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace cryptolib::ossl {

// Throws cryptolib::Exception naming the operation and OpenSSL's first queued
// reason; the queue is emptied so that it never leaks into a later failure.
[[noreturn]] void fail(const char* operation);

inline void check(int result, const char* operation)
{
    if (result != 1)
        fail(operation);
}

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER, EVP_CIPHER_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Md = std::unique_ptr<EVP_MD, Deleter<EVP_MD, EVP_MD_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using Rand = std::unique_ptr<EVP_RAND, Deleter<EVP_RAND, EVP_RAND_free>>;
using RandCtx = std::unique_ptr<EVP_RAND_CTX, Deleter<EVP_RAND_CTX, EVP_RAND_CTX_free>>;

// Fetches from the default provider; throws when the algorithm is missing.
Cipher fetch_cipher(const char* name);
Md fetch_md(const char* name);

}  // namespace cryptolib::ossl
