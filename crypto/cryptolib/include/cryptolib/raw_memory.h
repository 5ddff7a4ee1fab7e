#pragma once

#include <cstddef>

template <typename T>
class RawMemoryDefault;

// A block of memory as the library passes it across its interface: a pointer,
// a size and whether the block owns (and therefore wipes and frees) the bytes.
// A non-owning block is a view over the caller's bytes, which must outlive it.
template <>
class RawMemoryDefault<void> {
public:
    RawMemoryDefault() noexcept = default;
    // A view over size bytes at ptr; nothing is copied or freed.
    RawMemoryDefault(const void* ptr, std::size_t size) noexcept;
    // An owned, zero-filled block of size bytes.
    explicit RawMemoryDefault(std::size_t size);
    // An owned copy of size bytes at ptr.
    static RawMemoryDefault copy_of(const void* ptr, std::size_t size);

    RawMemoryDefault(const RawMemoryDefault&) = delete;
    RawMemoryDefault& operator=(const RawMemoryDefault&) = delete;
    RawMemoryDefault(RawMemoryDefault&& other) noexcept;
    RawMemoryDefault& operator=(RawMemoryDefault&& other) noexcept;
    ~RawMemoryDefault();

    void* get_Ptr() const noexcept { return m_ptr; }
    std::size_t get_Size() const noexcept { return m_size; }
    bool get_Owns() const noexcept { return m_owns; }

private:
    void release() noexcept;

    void* m_ptr = nullptr;
    std::size_t m_size = 0;
    bool m_owns = false;
};
