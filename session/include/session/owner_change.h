#pragma once
#include <dbus/dbus.h>

#include <string>

namespace session_detail {

// The bus's NameOwnerChanged signal, read: (name, old owner, new owner).
struct owner_change {
    std::string name;
    std::string old_owner;
    std::string new_owner;
};

// True and the change when `message` is NameOwnerChanged from the bus itself
// (no other connection can send in its name).
bool read_owner_change(DBusMessage* message, owner_change& out);

}  // namespace session_detail
