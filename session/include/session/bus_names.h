#pragma once
#include <string>
#include <string_view>

// The system's bus names. The daemon owns `server` on the system bus; every
// other name of the system is `name_template` and a login, with "-" and a
// UUID for the clients of a user's proxy; `helper` is shared by the
// programs that only look for the daemon.
namespace dbus::bus {
inline constexpr const char* server = "ru.corvane.server";
inline constexpr const char* helper = "ru.corvane.helper";
inline constexpr const char* name_template = "ru.corvane.";
}  // namespace dbus::bus

namespace misc {

// name_template and the login name of the process's user: the name of the
// user's session opener on the system bus and of its proxy on the session bus.
std::string get_server_bus_name();
// name_template and the given name.
std::string get_server_bus_name(const std::string& name);

// The one check of a login before it becomes "/nrv/<login>", the image name,
// the bus name "ru.corvane.<login>" and its policy file: 1 to 32 characters
// (useradd's limit) of the portable set (letters, digits, ".", "_", "-"), not
// beginning with "-", and a bus name after name_template: no empty part
// between dots and no part beginning with a digit. That keeps out "." and
// "..", logins of digits alone (the bus's policy would read them as a uid)
// and every character of XML, a path or a shell; and the system's own
// names ("server", "helper"), whose bus names are not a user's.
bool is_login_name(std::string_view login);
// name_template, the login name, "-" and a fresh lower-case UUID: a new
// name at each call, for every client of the proxy.
std::string get_client_bus_name();

}  // namespace misc
