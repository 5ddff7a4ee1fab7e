/*
 * Keeps an ordered list of byte items and packs it into one buffer: an 8-byte little-endian count
 * of body bytes, then each item as a 4-byte little-endian length and its bytes. deserialize reads
 * that layout back into the list, and pop_front or pop_back take items out again.
 */
#include "foundation/serializer.h"

#include <cstring>
#include <utility>

#include "foundation/secret.h"

namespace {

constexpr std::size_t header_size = 8;
constexpr std::size_t length_size = 4;

// Writes the low width bytes of value, least significant first; width stays at most 8 so every
// shift is below 64.
void put_le(uint8_t* out, uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t get_le(const uint8_t* in, std::size_t width)
{
    uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

}  // namespace

void Serializer::push_back(const item& value)
{
    m_items.push_back(value);
}

void Serializer::push_back(item&& value)
{
    m_items.push_back(std::move(value));
}

Serializer& Serializer::assign(const item& value)
{
    m_items.assign(1, value);
    return *this;
}

Serializer& Serializer::assign(item&& value)
{
    m_items.clear();
    m_items.push_back(std::move(value));
    return *this;
}

Serializer::item Serializer::pop_front()
{
    if (m_items.empty()) {
        // An empty list yields a default item rather than failing.
        return {};
    }
    item value = std::move(m_items.front());
    m_items.pop_front();
    return value;
}

Serializer::item Serializer::pop_back()
{
    if (m_items.empty()) {
        return {};
    }
    item value = std::move(m_items.back());
    m_items.pop_back();
    return value;
}

std::vector<uint8_t> Serializer::serialize() const
{
    // total counts only the body: for items "ab" and "" it is (4 + 2) + (4 + 0) = 10, and the
    // buffer is 8 + 10 = 18 bytes.
    uint64_t total = 0;
    for (const item& it : m_items) {
        total += length_size + it.size();
    }
    std::vector<uint8_t> out(header_size + total);
    put_le(out.data(), total, header_size);
    std::size_t offset = header_size;
    for (const item& it : m_items) {
        put_le(out.data() + offset, it.size(), length_size);
        offset += length_size;
        // memcpy is skipped for empty items, whose data pointer may be null.
        if (!it.empty()) {
            std::memcpy(out.data() + offset, it.data(), it.size());
        }
        offset += it.size();
    }
    return out;
}

void Serializer::deserialize(const std::vector<uint8_t>& buffer)
{
    deserialize(std::span<const uint8_t>(buffer));
}

void Serializer::deserialize(std::span<const uint8_t> buffer)
{
    // An empty list (8 bytes) and a list of one empty item (12 bytes) both
    // leave the list as it was.
    if (buffer.size() <= header_size + length_size) {
        return;
    }
    m_items.clear();
    const uint64_t total = get_le(buffer.data(), header_size);
    // Bytes past header plus total are ignored; on this early return the list is already empty.
    if (total > buffer.size() - header_size) {
        return;
    }
    const uint8_t* body = buffer.data() + header_size;
    uint64_t consumed = 0;
    // consumed never exceeds total, so total - consumed cannot wrap in the checks below.
    while (consumed < total) {
        if (total - consumed < length_size) {
            // The items read so far may be parts of a record that carries
            // keys; the caller never sees them, so they are wiped here.
            foundation::wipe(m_items);
            return;
        }
        const uint64_t length = get_le(body + consumed, length_size);
        consumed += length_size;
        if (length > total - consumed) {
            // One bad item discards the whole list.
            foundation::wipe(m_items);
            return;
        }
        const uint8_t* start = body + consumed;
        m_items.emplace_back(start, start + length);
        consumed += length;
    }
}
