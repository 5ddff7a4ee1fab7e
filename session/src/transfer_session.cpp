/*
 * Gives each session a process-wide id, holds the embedded protocol server along with the bound
 * user entry and the open, accessed and admin flags, and resolves the calling D-Bus peer to a Unix
 * user id, cached after the first successful lookup.
 */
#include "session/transfer_session.h"

#include <dbus/dbus.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "session/server_error.h"

std::uint64_t transfer_session::id_counter = 0;

// Ids are taken from one static counter, so no two sessions in the process share an id. The
// process aborts rather than letting the counter wrap.
std::uint64_t transfer_session::next_id()
{
    if (id_counter == std::numeric_limits<std::uint64_t>::max()) {
        std::fputs("Max session id number\n", stderr);
        std::abort();
    }
    return id_counter++;
}

transfer_session::transfer_session() : m_id(next_id()) {}

// The moved-to session gets a fresh id instead of the source's. The user, caller uid and flags are
// taken over and reset in the source.
transfer_session::transfer_session(transfer_session&& other) noexcept
    : m_server(std::move(other.m_server)),
      m_id(next_id()),
      m_user_id(std::exchange(other.m_user_id, 0u)),
      m_user_name(std::exchange(other.m_user_name, {})),
      m_caller_uid(std::exchange(other.m_caller_uid, std::nullopt)),
      m_opened(std::exchange(other.m_opened, false)),
      m_accessed(std::exchange(other.m_accessed, false)),
      m_admin(std::exchange(other.m_admin, false))
{
    // What knew the other object's address knows nothing here.
    other.m_alive.reset();
}

// A new id makes the session look like a new one to anything keyed by the old id. Opened and
// accessed are cleared, while the user binding is kept.
void transfer_session::switch_context()
{
    m_opened = false;
    m_accessed = false;
    m_id = next_id();
}

void transfer_session::bind_entry(std::uint64_t id, std::string name)
{
    m_user_id = id;
    m_user_name = std::move(name);
}

// Binding by id alone drops any name bound earlier.
void transfer_session::user_id(std::uint64_t id)
{
    m_user_id = id;
    m_user_name.clear();
}

// Needs a connected network holding a current message with a sender. The bus is asked for that
// sender's Unix user, and only a successful answer is cached, so failures are retried on the next
// call.
bool transfer_session::caller_uid(uid_t& uid, std::error_code& ec)
{
    if (!m_caller_uid) {
        const network_protocol& net = m_server.network();
        if (!net.connected()) {
            ec = server_error::not_connected;
            return false;
        }
        const char* sender = net.message() != nullptr ? dbus_message_get_sender(net.message()) : nullptr;
        if (sender == nullptr) {
            ec = server_error::invalid_sender;
            return false;
        }
        DBusError error;
        dbus_error_init(&error);
        const unsigned long reported = dbus_bus_get_unix_user(net.connection(), sender, &error);
        // `dbus_bus_get_unix_user` signals failure by setting the error or by returning `(unsigned
        // long)-1`, and both are treated as an invalid sender.
        const bool failed = dbus_error_is_set(&error) || reported == static_cast<unsigned long>(-1);
        dbus_error_free(&error);
        if (failed) {
            ec = server_error::invalid_sender;
            return false;
        }
        m_caller_uid = static_cast<uid_t>(reported);
    }
    uid = *m_caller_uid;
    return true;
}
