/*
 * Wraps the libdbus name validators as plain boolean checks, passing no error object; valid_member
 * accepts only when path, interface and member are all valid.
 */
#include "session/dbus_names.h"

#include <dbus/dbus.h>

namespace session_detail {

bool valid_bus_name(const std::string& name)
{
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

}  // namespace session_detail
