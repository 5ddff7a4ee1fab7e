#pragma once

#include <utility>

namespace sys {

// A descriptor owned by one holder.
class owned_fd {
public:
    owned_fd() = default;
    explicit owned_fd(int fd) : m_fd(fd) {}
    owned_fd(owned_fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    owned_fd& operator=(owned_fd&& other) noexcept;
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    ~owned_fd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset();
    // The descriptor, no longer owned.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd = -1;
};

}  // namespace sys
