#pragma once

#include <system_error>
#include <vector>

#include "crypto/crypto_factory.h"

namespace misc {

// A seed that passed the factory's statistical check: digests of
// randgen::system draws (the operating system's random source), the first
// that the "nist" checker accepts. Empty when none passes or the hasher or
// checker cannot be set up (its code is left in ec).
std::vector<unsigned char> get_random_vector(const crypto_factory& factory, std::error_code& ec);

}  // namespace misc
