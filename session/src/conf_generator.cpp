#include "session/conf_generator.h"

#include <dbus/dbus.h>

#include "session/bus_names.h"
#include "session/server_error.h"

namespace {

constexpr std::string_view prefix = dbus::bus::name_template;

// Names of the system's own that share the prefix: a user block for an
// account called "server" would let that account take the daemon's name
// whenever the daemon is not holding it, and pose as the daemon.
constexpr std::string_view reserved_names[] = {dbus::bus::server, dbus::bus::helper};

bool reserved(std::string_view name)
{
    for (auto r : reserved_names)
        if (name == r)
            return true;
    return false;
}

std::string xml_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace

namespace conf_generator {

std::pair<std::string, std::string> generate(const std::string& name, std::error_code& ec)
{
    // The name becomes part of an XML document that the bus daemon trusts:
    // only a well-formed bus name of the expected shape is accepted.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        !dbus_validate_bus_name(name.c_str(), nullptr) || reserved(name)) {
        ec = server_error::invalid_name;
        return {};
    }
    const std::string login = name.substr(prefix.size());
    std::string document = "<!DOCTYPE busconfig PUBLIC\n"
                           " \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <policy user=\"" +
                           xml_escape(login) +
                           "\">\n"
                           "    <allow own=\"" +
                           xml_escape(name) +
                           "\"/>\n"
                           "  </policy>\n"
                           "  <policy context=\"default\">\n"
                           // An allow by interface alone would open that
                           // interface on every service of the bus.
                           "    <allow send_destination=\"" +
                           dbus::bus::server +
                           "\" send_interface=\"ru.corvane.system\"/>\n"
                           "    <allow send_destination=\"" +
                           dbus::bus::server +
                           "\"/>\n"
                           "  </policy>\n"
                           "</busconfig>";
    return {std::move(document), name + ".conf"};
}

std::pair<std::string, std::string> generate(const std::string& name)
{
    std::error_code ignored;
    return generate(name, ignored);
}

}  // namespace conf_generator
