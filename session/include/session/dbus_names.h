#pragma once
#include <string>

namespace session_detail {

// libdbus ends the whole process when it is handed a malformed bus name,
// object path, interface or member, so every name that may come from
// outside the program's own constants (a login inside a bus name, a
// destination, a descriptor) is checked before it reaches the library.
bool valid_bus_name(const std::string& name);
bool valid_object_path(const std::string& path);
bool valid_member(const std::string& path, const std::string& interface, const std::string& member);

}  // namespace session_detail
