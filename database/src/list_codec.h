#pragma once

// The serialized item list (a u64 count of the bytes that follow, then each
// item as a u32 length and its bytes, little-endian), written straight into
// a buffer sized beforehand and read as views into the bytes it arrived in.
//
// The database file is one such list nested in another, a few levels deep,
// and many megabytes long. Built through Serializer, every level is a copy of
// the level below it; here the writer runs twice over the same code, once to
// count the bytes and once to write them where they belong, and the reader
// hands out views, so the plain text is never copied as a whole.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace db::codec {

using view = std::span<const unsigned char>;

// Counts the bytes when built without a buffer; writes them otherwise. The
// buffer must hold what the counting run gave.
class list_writer {
public:
    list_writer() = default;
    explicit list_writer(unsigned char* out) : m_out(out) {}
    list_writer(const list_writer&) = delete;
    list_writer& operator=(const list_writer&) = delete;

    std::size_t size() const noexcept { return m_at; }

    list_writer& raw(view item)
    {
        put(item.size(), length_size);
        if (m_out != nullptr && !item.empty())
            std::memcpy(m_out + m_at, item.data(), item.size());
        m_at += item.size();
        return *this;
    }
    // An item of n bytes that the caller fills: where they go, null when
    // only counting.
    unsigned char* reserve(std::size_t n)
    {
        put(n, length_size);
        unsigned char* at = m_out == nullptr ? nullptr : m_out + m_at;
        m_at += n;
        return at;
    }
    list_writer& text(const std::string& value)
    {
        return raw(view(reinterpret_cast<const unsigned char*>(value.data()), value.size()));
    }
    template <class T>
    list_writer& number(T value)
    {
        if constexpr (std::is_enum_v<T>) {
            return number(static_cast<std::underlying_type_t<T>>(value));
        } else {
            put(sizeof(T), length_size);
            put(static_cast<std::make_unsigned_t<T>>(value), sizeof(T));
            return *this;
        }
    }

    // A list of its own: its count is written once the list is closed.
    std::size_t open_list()
    {
        const std::size_t at = m_at;
        m_at += header_size;
        return at;
    }
    void close_list(std::size_t at) { put_at(at, m_at - at - header_size, header_size); }
    // A list of its own as one item of this one.
    std::size_t open_item_list()
    {
        const std::size_t at = m_at;
        m_at += length_size + header_size;
        return at;
    }
    void close_item_list(std::size_t at)
    {
        const std::size_t length = m_at - at - length_size;
        put_at(at, length, length_size);
        put_at(at + length_size, length - header_size, header_size);
    }

    static constexpr std::size_t header_size = 8;
    static constexpr std::size_t length_size = 4;

private:
    void put(std::uint64_t value, std::size_t width)
    {
        put_at(m_at, value, width);
        m_at += width;
    }
    void put_at(std::size_t at, std::uint64_t value, std::size_t width)
    {
        if (m_out == nullptr)
            return;
        for (std::size_t i = 0; i < width; ++i)
            m_out[at + i] = static_cast<unsigned char>(value >> (8 * i));
    }

    unsigned char* m_out = nullptr;
    std::size_t m_at = 0;
};

// One list of the items that write(list_writer&) puts, as its own bytes.
template <class Write>
std::vector<unsigned char> as_list(Write&& write)
{
    list_writer count;
    count.open_list();
    write(count);
    std::vector<unsigned char> out(count.size());
    list_writer writer(out.data());
    const std::size_t list = writer.open_list();
    write(writer);
    writer.close_list(list);
    return out;
}

// The items of a list, as Serializer::deserialize reads them into a new list:
// none for 12 bytes or fewer, and none at all when any length lies; bytes
// after the count are not looked at.
std::vector<view> items(view list);

// The same walk, keeping the first n items in out[0..n) (empty views past
// the last item) and returning how many the list holds: 0, with every slot
// empty, when items() would give none.
std::size_t items(view list, view* out, std::size_t n);

// The first N items of a list, in place. A store is tens of thousands of
// entries, each with a disk record inside: a vector of views for every one
// of them was most of the allocations of a load.
template <std::size_t N>
class first_items {
public:
    explicit first_items(view list) : m_count(items(list, m_items.data(), N)) {}

    bool empty() const noexcept { return m_count == 0; }
    // Views of the first N items; those past the last item are empty.
    std::span<const view> all() const noexcept { return m_items; }

private:
    std::array<view, N> m_items{};
    std::size_t m_count = 0;
};

// The item at the index, or an empty one past the end, as pop_front gives it.
inline view item(std::span<const view> list, std::size_t index)
{
    return index < list.size() ? list[index] : view();
}

// cast::to_integer over a view: the value of an item of exactly the width,
// else 0.
template <class T>
T integer(view item)
{
    using U = std::make_unsigned_t<T>;
    if (item.size() != sizeof(T))
        return T{};
    U bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bits |= static_cast<U>(static_cast<U>(item[i]) << (8 * i));
    return static_cast<T>(bits);
}

}  // namespace db::codec
