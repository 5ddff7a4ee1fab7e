/*
 * Recognizes a NameOwnerChanged signal sent by the bus daemon itself and copies its three string
 * arguments into out; any other message, or arguments that fail to parse, yields false.
 */
#include "session/owner_change.h"

namespace session_detail {

bool read_owner_change(DBusMessage* message, owner_change& out)
{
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
    // The error is freed on both paths; its details are dropped and only ok decides the result.
    dbus_error_free(&error);
    if (!ok)
        return false;
    out = {name, old_owner, new_owner};
    return true;
}

}  // namespace session_detail
