#pragma once
#include <string>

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
// name_template, the login name, "-" and a fresh lower-case UUID: a new
// name at each call, for every client of the proxy.
std::string get_client_bus_name();

}  // namespace misc
