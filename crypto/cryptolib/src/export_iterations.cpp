#include "key_container.h"

// Alone in this file on purpose: see export_iterations in key_container.h.
// The cap a reader applies, kMaxIterations, stays in the header beside it: a
// program that links its own count in place of this file still needs it.
namespace cryptolib::container {

static_assert(kIterations <= kMaxIterations, "the library would write containers that it refuses to read");

std::uint32_t export_iterations() noexcept
{
    return kIterations;
}

}  // namespace cryptolib::container
