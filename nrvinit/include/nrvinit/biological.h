#pragma once

#include <cstdint>
#include <cwchar>
#include <functional>
#include <vector>

// The keyboard entropy source, beside randgen::system (crypto/randgen.h):
// random characters shown one at a time, the microsecond time stamp of every
// correctly typed one kept as a sample, until the estimate of Entropy<128>
// reaches its threshold. The samples only add to the operating system's
// entropy, which the crypto library's generator always draws.
namespace randgen {

// Where the characters are shown and the keys come from.
class key_source {
public:
    virtual ~key_source() = default;
    // Ready for single keys without echo.
    virtual void begin() = 0;
    virtual void show(wchar_t c) = 0;
    // One key; WEOF at end of input.
    virtual wint_t read_key() = 0;
    // A newline, the terminal's modes back.
    virtual void end() = 0;
};

using microsecond_clock = std::function<std::uint64_t()>;

// The samples as bytes (8 little-endian bytes each, oldest first) in out on
// success; out is untouched on failure. The collection fails when 128
// samples do not reach the estimate, and when the input ends.
bool biological(std::vector<unsigned char>& out, key_source& keys, const microsecond_clock& now);
// On the console, with the system clock.
bool biological(std::vector<unsigned char>& out);

}  // namespace randgen
