#pragma once
#include <dbus/dbus.h>

#include <string>

// What the bus bindings of both sides check before they trust text or a
// message that came from outside the program.
namespace bus_checks {

// libdbus ends the whole process when it is handed a malformed bus name,
// object path, interface or member, so every name that may come from
// outside the program's own constants (a login inside a bus name, a
// destination, a descriptor) is checked before it reaches the library.
bool valid_bus_name(const std::string& name);
bool valid_object_path(const std::string& path);
bool valid_member(const std::string& path, const std::string& interface, const std::string& member);

// The bus's NameOwnerChanged signal, read: (name, old owner, new owner).
struct owner_change {
    std::string name;
    std::string old_owner;
    std::string new_owner;
};

// True and the change when `message` is NameOwnerChanged from the bus itself.
// Any connection can send a signal of that name straight to another one, so
// the sender is what tells the bus's word from a forgery; `out` is left
// untouched otherwise.
bool read_owner_change(DBusMessage* message, owner_change& out);

}  // namespace bus_checks
