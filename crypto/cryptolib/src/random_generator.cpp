/*
 * Forwards each request for random bytes to the factory core's generator.
 */
#include "random_generator.h"

namespace cryptolib {

void RandomGenerator::generate(void* out, std::size_t n)
{
    m_core->random(out, n);
}

}  // namespace cryptolib
