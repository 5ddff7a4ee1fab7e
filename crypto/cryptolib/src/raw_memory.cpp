/*
 * A block of bytes that either borrows memory from its caller or owns a zeroed OpenSSL allocation,
 * which it wipes and frees when it is released. A move hands over the pointer, the size and the
 * ownership, and leaves the source empty and not owning, so exactly one object frees a block.
 */
#include "cryptolib/raw_memory.h"

#include <cstring>
#include <utility>

#include <openssl/crypto.h>

#include "cryptolib/exception.h"
#include "foundation/secret.h"

// Borrowing: release neither wipes nor frees this memory.
RawMemoryDefault<void>::RawMemoryDefault(const void* ptr, std::size_t size) noexcept
    : m_ptr(const_cast<void*>(ptr)), m_size(size), m_owns(false)
{}

RawMemoryDefault<void>::RawMemoryDefault(std::size_t size) : m_size(size), m_owns(true)
{
    // A zero size allocates nothing.
    if (size == 0)
        return;
    m_ptr = OPENSSL_zalloc(size);
    if (m_ptr == nullptr)
        throw std::bad_alloc();
}

RawMemoryDefault<void> RawMemoryDefault<void>::copy_of(const void* ptr, std::size_t size)
{
    // A null pointer is accepted only for an empty copy.
    if (ptr == nullptr && size != 0)
        throw cryptolib::InvalidArgumentException("crypto library: null memory block");
    RawMemoryDefault block(size);
    if (size != 0)
        std::memcpy(block.m_ptr, ptr, size);
    return block;
}

RawMemoryDefault<void>::RawMemoryDefault(RawMemoryDefault&& other) noexcept
    : m_ptr(std::exchange(other.m_ptr, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_owns(std::exchange(other.m_owns, false))
{}

RawMemoryDefault<void>& RawMemoryDefault<void>::operator=(RawMemoryDefault&& other) noexcept
{
    if (this != &other) {
        // The old block is wiped and freed before the other's is taken. The self-move check keeps
        // an object from freeing its own block.
        release();
        m_ptr = std::exchange(other.m_ptr, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_owns = std::exchange(other.m_owns, false);
    }
    return *this;
}

RawMemoryDefault<void>::~RawMemoryDefault()
{
    release();
}

void RawMemoryDefault<void>::release() noexcept
{
    if (m_owns && m_ptr != nullptr) {
        foundation::wipe(m_ptr, m_size);
        OPENSSL_free(m_ptr);
    }
    // The reset happens in every case, so a second release, or a destructor after a move, does
    // nothing.
    m_ptr = nullptr;
    m_size = 0;
    m_owns = false;
}
