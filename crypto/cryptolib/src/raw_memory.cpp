#include "cryptolib/raw_memory.h"

#include <cstring>
#include <utility>

#include <openssl/crypto.h>

#include "cryptolib/exception.h"

RawMemoryDefault<void>::RawMemoryDefault(const void* ptr, std::size_t size) noexcept
    : ptr_(const_cast<void*>(ptr)), size_(size), owns_(false)
{
}

RawMemoryDefault<void>::RawMemoryDefault(std::size_t size) : size_(size), owns_(true)
{
    if (size == 0) return;
    ptr_ = OPENSSL_zalloc(size);
    if (ptr_ == nullptr) throw std::bad_alloc();
}

RawMemoryDefault<void> RawMemoryDefault<void>::copy_of(const void* ptr, std::size_t size)
{
    if (ptr == nullptr && size != 0) throw cryptolib::InvalidArgumentException("crypto library: null memory block");
    RawMemoryDefault block(size);
    if (size != 0) std::memcpy(block.ptr_, ptr, size);
    return block;
}

RawMemoryDefault<void>::RawMemoryDefault(RawMemoryDefault&& other) noexcept
    : ptr_(std::exchange(other.ptr_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      owns_(std::exchange(other.owns_, false))
{
}

RawMemoryDefault<void>& RawMemoryDefault<void>::operator=(RawMemoryDefault&& other) noexcept
{
    if (this != &other) {
        release();
        ptr_ = std::exchange(other.ptr_, nullptr);
        size_ = std::exchange(other.size_, 0);
        owns_ = std::exchange(other.owns_, false);
    }
    return *this;
}

RawMemoryDefault<void>::~RawMemoryDefault()
{
    release();
}

void RawMemoryDefault<void>::release() noexcept
{
    if (owns_ && ptr_ != nullptr) OPENSSL_clear_free(ptr_, size_);
    ptr_ = nullptr;
    size_ = 0;
    owns_ = false;
}
