#pragma once
#include <string>
#include <system_error>
#include <utility>

namespace conf_generator {

// The bus policy for a session opener's name "ru.corvane.<login>": only the
// account <login> may own the name, and every user may call the daemon.
// Returns (document, file name), the file name being the bus name and
// ".conf". A name that is not a valid bus name, or does not start with
// "ru.corvane." followed by a login, or whose login is one of the system's
// own names ("server", "helper"), gives 4102 "Invalid name" and two empty
// texts; a writer then writes nothing.
std::pair<std::string, std::string> generate(const std::string& name, std::error_code& ec);
std::pair<std::string, std::string> generate(const std::string& name);

}  // namespace conf_generator
