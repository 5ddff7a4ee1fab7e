// The reply-envelope reader on arbitrary bytes: it never fails and never
// reads outside the input, whatever the item lengths claim.
#include <cstddef>
#include <cstdint>

#include "session/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    bytes input(data, data + size);
    reply_builder reply(input);
    // Reading every field touches whatever the parse produced.
    volatile std::size_t sink = reply.status().info().size() + reply.error().message().size() +
                                reply.error().category().size() + reply.buffer().size();
    (void)sink;
    (void)reply.status().code();
    return 0;
}
