#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include <openssl/crypto.h>

namespace cryptolib {

// Hands out plain memory and wipes it before giving it back, so a container of
// secrets leaves nothing behind when it grows, shrinks or goes.
template <typename T>
struct ZeroizingAllocator {
    using value_type = T;

    ZeroizingAllocator() noexcept = default;
    template <typename U>
    ZeroizingAllocator(const ZeroizingAllocator<U>&) noexcept
    {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        OPENSSL_cleanse(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <typename U>
    bool operator==(const ZeroizingAllocator<U>&) const noexcept
    {
        return true;
    }
};

using Bytes = std::vector<unsigned char>;
using SecureBytes = std::vector<unsigned char, ZeroizingAllocator<unsigned char>>;

inline void wipe(Bytes& bytes) noexcept
{
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

// clear() would keep the secret in the storage it leaves allocated; giving the
// storage back wipes all of it at once (the allocator cleanses on release).
inline void wipe(SecureBytes& bytes) noexcept
{
    SecureBytes().swap(bytes);
}

}  // namespace cryptolib
