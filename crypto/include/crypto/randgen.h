#pragma once

#include <cstddef>
#include <vector>

namespace randgen {

// n bytes of the operating system's random source (getrandom), for the seed
// search alone, which hashes them and tests them before a factory takes them
// as additional input to its generator. No key, IV, salt or nonce is drawn
// here: those come from a factory's generator. Empty unless n is a multiple
// of 8, or when the source fails.
std::vector<unsigned char> system(std::size_t n);

}  // namespace randgen
