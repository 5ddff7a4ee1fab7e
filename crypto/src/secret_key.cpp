#include "crypto/secret_key.h"

#include <utility>

#include <openssl/crypto.h>

secret_key::secret_key(std::vector<unsigned char>&& bytes) noexcept : bytes_(std::move(bytes))
{
    // A moved-from vector is left valid but unspecified: make it empty and
    // without storage, as promised.
    bytes.clear();
    bytes.shrink_to_fit();
}

secret_key::secret_key(secret_key&& other) noexcept : bytes_(std::move(other.bytes_))
{
    other.clear();
}

secret_key& secret_key::operator=(secret_key&& other) noexcept
{
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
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
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
    bytes_.shrink_to_fit();
}
