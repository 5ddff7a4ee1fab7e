#include "session_guards.h"

#include <dbus/dbus.h>

#include <string>

#include "nrvctl_error.h"

namespace guard {

std::error_code open(transfer_session& session)
{
    return session.is_opened() ? std::error_code() : make_error_code(nrvctl_error::session_not_open);
}

std::error_code administrator(transfer_session& session)
{
    return session.is_opened() && session.is_accessed() ? std::error_code()
                                                        : make_error_code(nrvctl_error::session_not_open);
}

std::error_code open_secured(transfer_session& session)
{
    if (auto refused = open(session))
        return refused;
    return session.protocol().is_session_secured() ? std::error_code()
                                                   : make_error_code(nrvctl_error::session_not_secured);
}

std::error_code not_opened(const transfer_session_safe& session)
{
    return session.is_opened() ? make_error_code(nrvctl_error::session_already_open) : std::error_code();
}

}  // namespace guard

std::optional<uid_t> caller_uid(transfer_session_safe& session)
{
    const network_protocol& network = session.protocol().network();
    DBusConnection* connection = network.connection();
    const std::string sender = network.get_sender_id();
    if (connection == nullptr || sender.empty() || !dbus_connection_get_is_connected(connection))
        return std::nullopt;
    DBusError error;
    dbus_error_init(&error);
    const unsigned long uid = dbus_bus_get_unix_user(connection, sender.c_str(), &error);
    const bool failed = dbus_error_is_set(&error);
    dbus_error_free(&error);
    if (failed || uid == static_cast<unsigned long>(-1))
        return std::nullopt;
    return static_cast<uid_t>(uid);
}
