#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/crypto_factory.h"

// The library's default hash algorithm.
class Hasher {
public:
    bool initialize(const crypto_factory& factory, std::error_code& ec);
    bool initialize(const std::vector<unsigned char>& seed, std::error_code& ec);
    bool initialize(const std::vector<unsigned char>& seed);

    // The digest; empty with a code on failure.
    std::vector<unsigned char> hash(const void* data, std::size_t n, std::error_code& ec);
    std::vector<unsigned char> hash(const std::vector<unsigned char>& data, std::error_code& ec);
    // Consumes the data: it is wiped and emptied once hashed.
    std::vector<unsigned char> hash(std::vector<unsigned char>&& data, std::error_code& ec);
    std::vector<unsigned char> hash(const std::string& text, std::error_code& ec);

    // The digest size in bytes, 0 when not initialised.
    std::size_t size() const noexcept;
    bool is_initialized() const noexcept;

private:
    std::shared_ptr<HashAlgorithmBase> m_hash;
};
