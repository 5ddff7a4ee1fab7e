/*
 * Computes SHA-256 digests with an OpenSSL message digest that initialize fetches; every other
 * call throws until that has happened.
 */
#include "hash_algorithm.h"

#include <openssl/evp.h>

#include "cryptolib/exception.h"

namespace cryptolib {

void Sha256Hash::initialize()
{
    m_md = ossl::fetch_md("SHA256");
}

std::size_t Sha256Hash::get_DigestSize() const
{
    if (!m_md)
        throw Exception("crypto library: hash algorithm not initialised");
    return static_cast<std::size_t>(EVP_MD_get_size(m_md.get()));
}

void Sha256Hash::digest(const void* data, std::size_t n, void* out)
{
    if (!m_md)
        throw Exception("crypto library: hash algorithm not initialised");
    if ((data == nullptr && n != 0) || out == nullptr)
        throw InvalidArgumentException("crypto library: null buffer");
    // A null pointer with a zero count is replaced by a real address, so EVP_Digest is always
    // given a valid pointer for empty input.
    static const unsigned char empty = 0;
    unsigned int size = 0;
    ossl::check(
        EVP_Digest(data == nullptr ? &empty : data, n, static_cast<unsigned char*>(out), &size, m_md.get(), nullptr),
        "digest");
}

}  // namespace cryptolib
