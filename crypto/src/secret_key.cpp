#include "crypto/secret_key.h"

#include <utility>

#include "foundation/secret.h"

secret_key::secret_key(std::vector<unsigned char>&& bytes) noexcept : m_bytes(std::move(bytes))
{
    // A moved-from vector is left valid but unspecified: make it empty and
    // without storage, as promised.
    foundation::wipe(bytes);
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
    foundation::wipe(m_bytes);
}
