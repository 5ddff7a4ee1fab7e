#pragma once
#include <string>

namespace misc {

// "ru.corvane." and the login name of the process's user: the name of the
// user's session opener on the system bus and of its proxy on the session bus.
std::string get_server_bus_name();
// "ru.corvane." and the given name.
std::string get_server_bus_name(const std::string& name);
// "ru.corvane.", the login name, "-" and a fresh lower-case UUID: a new
// name at each call, for every client of the proxy.
std::string get_client_bus_name();

}  // namespace misc
