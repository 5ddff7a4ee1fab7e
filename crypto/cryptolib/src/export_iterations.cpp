#include "key_container.h"

// Alone in this file on purpose: see export_iterations in key_container.h.
namespace cryptolib::container {

std::uint32_t export_iterations() noexcept
{
    return kIterations;
}

}  // namespace cryptolib::container
