#pragma once

#include <vector>

namespace util {

// The fixed 32-byte value every program seeds its crypto factory with first.
// It is additional input only: the factory's generator always draws its
// entropy from the operating system.
std::vector<unsigned char> get_init_vector();

}  // namespace util
