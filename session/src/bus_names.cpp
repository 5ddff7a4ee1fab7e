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

std::string get_client_bus_name()
{
    Uuid id;
    id.generate();
    return dbus::bus::name_template + os::getuser() + "-" + id.str();
}

}  // namespace misc
