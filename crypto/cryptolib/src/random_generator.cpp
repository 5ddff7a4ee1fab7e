#include "random_generator.h"

namespace cryptolib {

void RandomGenerator::generate(void* out, std::size_t n)
{
    core_->random(out, n);
}

}  // namespace cryptolib
