#include "crypto/randgen.h"

#include <sys/random.h>

#include <cerrno>

namespace randgen {

std::vector<unsigned char> system(std::size_t n)
{
    if (n % 8 != 0 || n == 0)
        return {};
    std::vector<unsigned char> out(n);
    std::size_t filled = 0;
    while (filled < n) {
        // A large request may come back short, or be cut by a signal.
        const ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return {};
        filled += static_cast<std::size_t>(got);
    }
    return out;
}

}  // namespace randgen
