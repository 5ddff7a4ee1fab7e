/*
 * Reads the item lists that list_writer writes. walk checks the 8-byte count against the bytes
 * present and each 4-byte length against what is left of that count, and hands each item to a
 * callback as a view into the input. The two items overloads collect those views into a vector or
 * into a caller's array, and give nothing when any check fails.
 */
#include "list_codec.h"

#include <algorithm>

namespace db::codec {

namespace {

std::uint64_t get_le(const unsigned char* in, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

// Calls keep(view) for each item in order; false, having kept some items
// perhaps, when the list is too short to hold any or any length lies.
template <class Keep>
bool walk(view list, Keep&& keep)
{
    constexpr std::size_t header = list_writer::header_size;
    constexpr std::size_t length_size = list_writer::length_size;
    // A list needs more than 12 bytes, the header plus one length; exactly 12 is refused.
    if (list.size() <= header + length_size)
        return false;
    const std::uint64_t total = get_le(list.data(), header);
    if (total > list.size() - header)
        return false;
    const unsigned char* body = list.data() + header;
    std::uint64_t consumed = 0;
    while (consumed < total) {
        // Example: a count of 10 leaves room for one 4-byte length and 6 bytes, so an item that
        // claims 7 fails here.
        if (total - consumed < length_size)
            return false;
        const std::uint64_t length = get_le(body + consumed, length_size);
        consumed += length_size;
        if (length > total - consumed)
            return false;
        keep(view(body + consumed, static_cast<std::size_t>(length)));
        consumed += length;
    }
    return true;
}

}  // namespace

std::vector<view> items(view list)
{
    std::vector<view> out;
    if (!walk(list, [&](view item) { out.push_back(item); }))
        out.clear();
    return out;
}

std::size_t items(view list, view* out, std::size_t n)
{
    std::size_t count = 0;
    const bool whole = walk(list, [&](view item) {
        if (count < n)
            out[count] = item;
        ++count;
    });
    if (!whole) {
        std::fill(out, out + std::min(count, n), view());
        return 0;
    }
    return count;
}

}  // namespace db::codec
