/*
 * Wraps a private libdbus connection that one test peer owns, so a process can hold several
 * connections and close each one by itself. Construction opens and registers the connection and
 * throws on failure. The send helpers build method calls whose arguments are one UINT32 per word.
 * send_words fires a call and returns its serial, which can be matched against a bus_monitor's
 * recorded replies. call_words blocks for an answer. close() releases the connection, and the
 * destructor calls it again harmlessly.
 */
#include "private_connection.h"

#include <stdexcept>

#include "private_bus.h"

namespace nrvtest {

// Goes through system_bus(), which starts the process-wide bus on first use if no sandbox bus
// exists.
private_connection::private_connection() : private_connection(system_bus().address()) {}

private_connection::private_connection(const std::string& address)
{
    DBusError error;
    dbus_error_init(&error);
    m_connection = dbus_connection_open_private(address.c_str(), &error);
    if (m_connection == nullptr || !dbus_bus_register(m_connection, &error)) {
        dbus_error_free(&error);
        throw std::runtime_error("cannot open a private connection");
    }
    // Stops libdbus from ending the process when the bus drops, for example after
    // private_bus::crash().
    dbus_connection_set_exit_on_disconnect(m_connection, FALSE);
}

private_connection::~private_connection()
{
    close();
}

void private_connection::close()
{
    // The null check makes close() idempotent, so an explicit close followed by destruction
    // releases the connection only once.
    if (m_connection == nullptr)
        return;
    dbus_connection_close(m_connection);
    dbus_connection_unref(m_connection);
    m_connection = nullptr;
}

std::string private_connection::unique_name() const
{
    return dbus_bus_get_unique_name(m_connection);
}

int private_connection::request_name(const std::string& name, unsigned flags)
{
    DBusError error;
    dbus_error_init(&error);
    // The error detail is discarded; a failed request shows up only as the returned code (-1 from
    // libdbus).
    const int answer = dbus_bus_request_name(m_connection, name.c_str(), flags, &error);
    dbus_error_free(&error);
    return answer;
}

DBusMessage* private_connection::make_call(const std::string& destination, const std::string& path,
                                           const std::string& interface, const std::string& member,
                                           std::initializer_list<std::uint32_t> words)
{
    DBusMessage* call =
        dbus_message_new_method_call(destination.c_str(), path.c_str(), interface.c_str(), member.c_str());
    // Each word becomes its own UINT32 argument, so {7, 9} gives a call with signature "uu"; the
    // caller owns and must unref the message.
    for (std::uint32_t w : words) {
        dbus_uint32_t v = w;
        dbus_message_append_args(call, DBUS_TYPE_UINT32, &v, DBUS_TYPE_INVALID);
    }
    return call;
}

std::uint32_t private_connection::send_words(const std::string& destination, const std::string& path,
                                             const std::string& interface, const std::string& member,
                                             std::initializer_list<std::uint32_t> words, bool no_reply)
{
    DBusMessage* call = make_call(destination, path, interface, member, words);
    dbus_message_set_no_reply(call, no_reply ? TRUE : FALSE);
    dbus_uint32_t serial = 0;
    // libdbus assigns the serial here; flushing makes sure the call is written before the serial
    // is returned to the caller.
    dbus_connection_send(m_connection, call, &serial);
    dbus_connection_flush(m_connection);
    dbus_message_unref(call);
    return serial;
}

bool private_connection::call_words(const std::string& destination, const std::string& path,
                                    const std::string& interface, const std::string& member,
                                    std::initializer_list<std::uint32_t> words)
{
    DBusMessage* call = make_call(destination, path, interface, member, words);
    DBusError error;
    dbus_error_init(&error);
    // Waits up to 10 s; an error reply, a timeout or a lost connection all return null and the
    // reason is thrown away.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(m_connection, call, 10000, &error);
    dbus_message_unref(call);
    dbus_error_free(&error);
    if (reply == nullptr)
        return false;
    dbus_message_unref(reply);
    return true;
}

void private_connection::emit(const std::string& path, const std::string& interface, const std::string& member)
{
    // The signal has no destination, so the bus broadcasts it to every matching listener.
    DBusMessage* signal = dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str());
    dbus_connection_send(m_connection, signal, nullptr);
    dbus_connection_flush(m_connection);
    dbus_message_unref(signal);
}

}  // namespace nrvtest
