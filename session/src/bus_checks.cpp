/*
 * Thin checks over libdbus: validation of names, paths, interfaces and members, plus reading a
 * NameOwnerChanged signal into an owner_change.
 */
#include "session/bus_checks.h"

namespace bus_checks {

bool valid_bus_name(const std::string& name)
{
    // Each validator gets a null DBusError, so only the yes/no answer is kept.
    return dbus_validate_bus_name(name.c_str(), nullptr);
}

bool valid_object_path(const std::string& path)
{
    return dbus_validate_path(path.c_str(), nullptr);
}

bool valid_member(const std::string& path, const std::string& interface, const std::string& member)
{
    return valid_object_path(path) && dbus_validate_interface(interface.c_str(), nullptr) &&
           dbus_validate_member(member.c_str(), nullptr);
}

bool read_owner_change(DBusMessage* message, owner_change& out)
{
    // The sender check keeps another client from posing as the bus daemon with its own
    // NameOwnerChanged signal.
    if (!dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") ||
        !dbus_message_has_sender(message, DBUS_SERVICE_DBUS))
        return false;
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    DBusError error;
    dbus_error_init(&error);
    const bool ok = dbus_message_get_args(message, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                                          DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID);
    // Freed before the check so the error never leaks; out is written only when all three strings
    // were read.
    dbus_error_free(&error);
    if (!ok)
        return false;
    out = {name, old_owner, new_owner};
    return true;
}

}  // namespace bus_checks
