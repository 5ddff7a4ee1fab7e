#include "list_codec.h"

namespace db::codec {

namespace {

std::uint64_t get_le(const unsigned char* in, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

}  // namespace

std::vector<view> items(view list)
{
    constexpr std::size_t header = list_writer::header_size;
    constexpr std::size_t length_size = list_writer::length_size;
    std::vector<view> out;
    if (list.size() <= header + length_size)
        return out;
    const std::uint64_t total = get_le(list.data(), header);
    if (total > list.size() - header)
        return out;
    const unsigned char* body = list.data() + header;
    std::uint64_t consumed = 0;
    while (consumed < total) {
        if (total - consumed < length_size)
            return {};
        const std::uint64_t length = get_le(body + consumed, length_size);
        consumed += length_size;
        if (length > total - consumed)
            return {};
        out.emplace_back(body + consumed, static_cast<std::size_t>(length));
        consumed += length;
    }
    return out;
}

}  // namespace db::codec
