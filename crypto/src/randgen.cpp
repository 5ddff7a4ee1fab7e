#include "crypto/randgen.h"

#include <chrono>
#include <cstdint>
#include <random>

namespace randgen {

std::vector<unsigned char> system(std::size_t n)
{
    std::random_device device("default");
    if (n % 8 != 0 || n == 0)
        return {};

    const std::uint64_t d = static_cast<std::uint32_t>(device());
    using namespace std::chrono;
    const auto seconds =
        static_cast<std::uint64_t>(duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count());
    const auto micros =
        static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
    std::mt19937_64 engine(d ^ (seconds + micros));

    std::vector<unsigned char> out(n);
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t value = engine();
        for (std::size_t b = 0; b < 8; ++b)
            out[i + b] = static_cast<unsigned char>(value >> (8 * b));
    }
    return out;
}

}  // namespace randgen
