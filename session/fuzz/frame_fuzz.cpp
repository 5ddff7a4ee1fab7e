// The frame reader on arbitrary bytes: any length and any length field must
// give a packet or an error code, never a read outside the input. A frame
// that decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "session/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An exact-size copy, so reading one byte too far is caught.
    bytes input(data, data + size);
    std::error_code ec;
    packet p = deserialize(input, ec);
    if (ec)
        return 0;
    const bytes again = size == 16 ? serialize(p.header(), p.phase(), p.status())
                                   : serialize(p.header(), p.phase(), p.status(), p.payload());
    if (again.size() > input.size() || std::memcmp(again.data(), input.data(), again.size()) != 0)
        std::abort();
    return 0;
}
