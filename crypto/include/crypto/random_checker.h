#pragma once

#include <system_error>
#include <vector>

#include "crypto/crypto_factory.h"

// The library's "nist" statistical test of a random sequence.
class RandomChecker {
public:
    bool initialize(const crypto_factory& factory, std::error_code& ec);
    bool initialize(const std::vector<unsigned char>& seed, std::error_code& ec);

    // Whether the bytes pass; false with a code when they cannot be tested.
    bool check(const std::vector<unsigned char>& bytes, std::error_code& ec);

    bool is_initialized() const noexcept { return static_cast<bool>(m_checker); }

private:
    std::shared_ptr<SequenceCheckerBase> m_checker;
};
