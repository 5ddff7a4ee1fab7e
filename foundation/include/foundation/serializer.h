#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "foundation/serialized.h"

// An ordered list of byte items packed as: u64 total (bytes after the
// header), then for every item a u32 length and its bytes; little-endian.
// Requests, replies and stored records all travel in this form.
class Serializer : public Serialized {
public:
    using item = std::vector<uint8_t>;
    using container = std::deque<item>;

    Serializer() = default;

    void push_back(const item& value);
    void push_back(item&& value);
    Serializer& assign(const item& value);
    Serializer& assign(item&& value);

    // An empty item when the list is empty.
    item pop_front();
    item pop_back();

    void clear() noexcept { m_items.clear(); }
    std::size_t size() const noexcept { return m_items.size(); }
    bool empty() const noexcept { return m_items.empty(); }

    item& operator[](std::size_t index) { return m_items[index]; }
    const item& operator[](std::size_t index) const { return m_items[index]; }

    container::iterator begin() noexcept { return m_items.begin(); }
    container::iterator end() noexcept { return m_items.end(); }
    container::const_iterator begin() const noexcept { return m_items.begin(); }
    container::const_iterator end() const noexcept { return m_items.end(); }

    std::vector<uint8_t> serialize() const override;

    // A buffer of 12 bytes or fewer leaves the list as it was; any
    // malformed buffer leaves it empty. Never reads past the buffer.
    void deserialize(const std::vector<uint8_t>& buffer) override;
    // The same over any bytes, such as a file read into secret_bytes.
    void deserialize(std::span<const uint8_t> buffer);

private:
    container m_items;
};
