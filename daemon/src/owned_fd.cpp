/*
 * Move assignment closes any descriptor already held before taking the other's, which is left at
 * -1.
 */
#include "owned_fd.h"

#include <unistd.h>

namespace sys {

owned_fd& owned_fd::operator=(owned_fd&& other) noexcept
{
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void owned_fd::reset()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

}  // namespace sys
