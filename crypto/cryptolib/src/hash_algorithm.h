/*
 * Declares the SHA-256 hash object, which counts as ready once its OpenSSL digest has been
 * fetched.
 */
#pragma once

#include "cryptolib/interfaces.h"
#include "ossl.h"

namespace cryptolib {

class Sha256Hash final : public HashAlgorithmBase {
public:
    void initialize() override;
    bool is_Ready() const override { return static_cast<bool>(m_md); }
    std::size_t get_DigestSize() const override;
    void digest(const void* data, std::size_t n, void* out) override;

private:
    ossl::Md m_md;
};

}  // namespace cryptolib
