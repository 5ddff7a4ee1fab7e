// Linked into test programs in place of the library's own count for new
// containers: a handful of handshakes and database loads would otherwise spend
// minutes in password derivations under the sanitizers. Every container these
// programs make stores this count, and readers honour what a container
// stores, so each test still proves what it proves with the real count; the
// count itself is tested in a program built without this file.
#include "key_container.h"

namespace cryptolib::container {

std::uint32_t export_iterations() noexcept
{
    return 1000;
}

}  // namespace cryptolib::container
