#pragma once

#include <cstdint>

namespace cryptolib {

// How many bytes the random generators of every factory of this process
// have handed out. The library draws each key, IV, salt and nonce it makes
// from its factory's generator, and so must its callers: a test counts the
// bytes around an operation to see that none came from anywhere else.
std::uint64_t random_bytes_drawn() noexcept;

}  // namespace cryptolib
