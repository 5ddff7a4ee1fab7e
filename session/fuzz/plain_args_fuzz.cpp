// The plain-argument reader on any message the bus library accepts from the
// wire: words and the byte array are read by type, never by trust.
#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>

#include "session/network_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* message = dbus_message_demarshal(reinterpret_cast<char const*>(data), static_cast<int>(size), &error);
    dbus_error_free(&error);
    if (message == nullptr)
        return 0;
    network_protocol net;
    net.set_message(message);
    std::error_code ec;
    auto words = net.receive_total(ec);
    bytes first = net.receive(ec);
    (void)words;
    (void)first;
    net.set_message(nullptr);
    dbus_message_unref(message);
    return 0;
}
