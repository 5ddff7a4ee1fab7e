// Tries to own one bus name on the system bus; the exit status tells the
// test what happened: 0 owned, 2 refused as taken or not allowed, 3 other.
#include <cstdio>

#include "client/client_error.h"
#include "client/dbus_client.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 3;
    DbusClient client(argv[1]);
    std::error_code ec;
    if (client.connect(DBUS_BUS_SYSTEM, ec))
        return 0;
    std::fprintf(stderr, "%s: %s\n", argv[1], ec.message().c_str());
    return ec.value() == 0x802 ? 2 : 3;
}
