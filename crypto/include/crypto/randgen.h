#pragma once

#include <cstddef>
#include <vector>

namespace randgen {

// n bytes from a 64-bit Mersenne Twister seeded with the system random device
// and the clock: not a secret, only fodder for the seed search, which hashes it
// and tests it before a factory takes it as additional input. Empty unless n
// is a multiple of 8.
std::vector<unsigned char> system(std::size_t n);

}  // namespace randgen
