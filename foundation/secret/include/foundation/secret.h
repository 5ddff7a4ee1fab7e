#pragma once

// How every user-space library holds and forgets a secret (keys, passwords,
// the plain text of the database and of frames, the records that carry keys):
//
// - where the type is ours to choose, the bytes live in secret_bytes, whose
//   storage is wiped whenever it is given back: when the buffer goes, and
//   when it grows or shrinks into new storage;
// - where an interface fixes a plain std::vector or string, the holder wipes
//   it with wipe() as soon as it is done with it.
//
// Header-only and free of other dependencies, so that cryptolib can use it
// without taking GLib in through the rest of foundation.

#include <string.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <ranges>
#include <string>
#include <type_traits>
#include <vector>

namespace foundation {

// Zeroes size bytes at data. A plain memset before the storage is freed is a
// dead store that the optimiser may drop; explicit_bzero is never dropped.
inline void wipe(void* data, std::size_t size) noexcept
{
    if (data != nullptr && size != 0)
        explicit_bzero(data, size);
}

// The contents zeroed, then the storage given back: the vector is left empty
// and without storage. clear() alone would leave the secret in the storage it
// keeps.
template <typename T, typename Allocator>
requires std::is_trivially_copyable_v<T>
void wipe(std::vector<T, Allocator>& bytes) noexcept
{
    wipe(bytes.data(), bytes.size() * sizeof(T));
    std::vector<T, Allocator>().swap(bytes);
}

// The same for text, narrow or wide (passwords are wide).
template <typename Char, typename Traits, typename Allocator>
void wipe(std::basic_string<Char, Traits, Allocator>& text) noexcept
{
    wipe(text.data(), text.size() * sizeof(Char));
    std::basic_string<Char, Traits, Allocator>().swap(text);
}

namespace detail {
template <typename T>
inline constexpr bool is_byte_vector = false;
template <typename Allocator>
inline constexpr bool is_byte_vector<std::vector<unsigned char, Allocator>> = true;
}  // namespace detail

// A list of byte items (a Serializer, a deque of byte vectors): every item
// wiped, then the list emptied.
template <typename List>
concept byte_item_list = std::ranges::range<List> && requires(List& list)
{
    list.clear();
} && detail::is_byte_vector<std::ranges::range_value_t<List>>;

template <byte_item_list List>
void wipe(List& list) noexcept
{
    for (auto& item : list)
        wipe(item);
    list.clear();
}

// Test seam: when set, called with every block a zeroizing_allocator gives
// back (and by secret storage of other kinds, which report the same way),
// after the wipe and before the free, so a test can see what freed storage
// still held. Unset (null) in the programs.
using secret_release_hook_t = void (*)(const void* block, std::size_t size) noexcept;
inline std::atomic<secret_release_hook_t> secret_release_hook{nullptr};

// Hands out plain memory and wipes it before giving it back, so a container
// of secrets leaves nothing behind when it grows, shrinks or goes.
template <typename T>
class zeroizing_allocator {
public:
    using value_type = T;

    zeroizing_allocator() noexcept = default;
    template <typename U>
    zeroizing_allocator(const zeroizing_allocator<U>&) noexcept
    {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }

    void deallocate(T* block, std::size_t n) noexcept
    {
        wipe(block, n * sizeof(T));
        if (secret_release_hook_t hook = secret_release_hook.load(std::memory_order_relaxed))
            hook(block, n * sizeof(T));
        std::allocator<T>().deallocate(block, n);
    }

    template <typename U>
    bool operator==(const zeroizing_allocator<U>&) const noexcept
    {
        return true;
    }
};

// The byte buffer for secrets.
using secret_bytes = std::vector<unsigned char, zeroizing_allocator<unsigned char>>;

}  // namespace foundation
