#include "crypto/secret_key.h"

#include <utility>

#include <openssl/crypto.h>

secret_key::secret_key(std::vector<unsigned char>&& bytes) noexcept : m_bytes(std::move(bytes))
{
    // A moved-from vector is left valid but unspecified: make it empty and
    // without storage, as promised.
    bytes.clear();
    bytes.shrink_to_fit();
}

secret_key::secret_key(secret_key&& other) noexcept : m_bytes(std::move(other.m_bytes))
{
    other.clear();
}

secret_key& secret_key::operator=(secret_key&& other) noexcept
{
    if (this != &other) {
        clear();
        m_bytes = std::move(other.m_bytes);
        other.clear();
    }
    return *this;
}

secret_key::~secret_key()
{
    clear();
}

void secret_key::clear() noexcept
{
    OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
    m_bytes.shrink_to_fit();
}
