/*
 * Builds bus names from a shared template. The server's name is the template plus a login, a
 * client's name adds a fresh UUID, and is_login_name vets a login before it is used that way.
 */
#include "session/bus_names.h"

#include "foundation/os.h"
#include "foundation/uuid.h"

namespace misc {

std::string get_server_bus_name()
{
    return get_server_bus_name(os::getuser());
}

std::string get_server_bus_name(const std::string& name)
{
    return dbus::bus::name_template + name;
}

// Accepts 1 to 32 characters in dot-separated parts, each non-empty, not opening with a digit, and
// made of letters, digits, '_' and '-'. A leading '-' is refused. "a.b1" passes; "1a", "a..b" and
// "a." fail.
bool is_login_name(std::string_view login)
{
    constexpr std::size_t longest = 32;
    if (login.empty() || login.size() > longest || login.front() == '-')
        return false;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    bool part_begins = true;
    for (const char c : login) {
        if (c == '.') {
            if (part_begins)
                return false;
            part_begins = true;
            continue;
        }
        if (!letter(c) && !digit(c) && c != '_' && c != '-')
            return false;
        if (part_begins && digit(c))
            return false;
        part_begins = false;
    }
    if (part_begins)
        return false;
    // Refuses a login whose server name would equal the daemon's or helper's own name, so such an
    // account cannot claim those names.
    const std::string name = get_server_bus_name(std::string(login));
    return name != dbus::bus::server && name != dbus::bus::helper;
}

std::string get_client_bus_name()
{
    // A new Uuid per call gives each client a name of its own.
    Uuid id;
    id.generate();
    return dbus::bus::name_template + os::getuser() + "-" + id.str();
}

}  // namespace misc
