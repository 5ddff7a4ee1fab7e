#include "session/transfer_session.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

std::uint64_t transfer_session::id_counter = 0;

std::uint64_t transfer_session::next_id()
{
    if (id_counter == std::numeric_limits<std::uint64_t>::max()) {
        std::fputs("Max session id number\n", stderr);
        std::abort();
    }
    return id_counter++;
}

transfer_session::transfer_session() : m_id(next_id()) {}

transfer_session::transfer_session(transfer_session&& other) noexcept
    : m_server(std::move(other.m_server)),
      m_id(next_id()),
      m_user_id(std::exchange(other.m_user_id, 0u)),
      m_opened(std::exchange(other.m_opened, false)),
      m_accessed(std::exchange(other.m_accessed, false)),
      m_admin(std::exchange(other.m_admin, false))
{}

void transfer_session::switch_context()
{
    m_opened = false;
    m_accessed = false;
    m_id = next_id();
}
