/*
 * Runs a D-Bus monitor connection that records a copy of each routed message as a `seen` entry in
 * memory, so tests can read the traffic back afterwards. The constructor connects to the given
 * address and calls BecomeMonitor. collect_until and collect_until_reply then pump the connection
 * and append entries to m_seen. owners_of, calls_from and replies_to filter that recorded list
 * without touching the bus again, so they only see what an earlier collect call gathered.
 */
#include "bus_monitor.h"

#include <chrono>
#include <stdexcept>

namespace nrvtest {

bus_monitor::bus_monitor(const std::string& address)
{
    DBusError error;
    dbus_error_init(&error);
    m_connection = dbus_connection_open_private(address.c_str(), &error);
    if (m_connection == nullptr || !dbus_bus_register(m_connection, &error))
        throw std::runtime_error("monitor: cannot connect");
    // The connection stays usable, and the process alive, if the bus goes away.
    dbus_connection_set_exit_on_disconnect(m_connection, FALSE);
    DBusMessage* call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                     "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
    DBusMessageIter iter;
    DBusMessageIter rules;
    dbus_message_iter_init_append(call, &iter);
    // An empty match-rule array asks the bus to monitor every message; the array is opened and
    // closed at once so its signature is still written.
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &rules);
    dbus_message_iter_close_container(&iter, &rules);
    dbus_uint32_t flags = 0;
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &flags);
    // Waits up to 5000 ms for the bus to accept the request; any failure, including a refused
    // policy, ends in the throw below.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(m_connection, call, 5000, &error);
    dbus_message_unref(call);
    if (reply == nullptr) {
        const std::string what = error.message != nullptr ? error.message : "no reply";
        dbus_error_free(&error);
        throw std::runtime_error("BecomeMonitor: " + what);
    }
    dbus_message_unref(reply);
}

bus_monitor::~bus_monitor()
{
    dbus_connection_close(m_connection);
    dbus_connection_unref(m_connection);
}

void bus_monitor::collect_until_reply(const std::string& sender, std::uint32_t serial, int timeout_ms)
{
    // Matches on the answer's sender and reply serial only, so a method return and an error both
    // end the wait.
    collect_until([&](const seen& m) { return m.sender == sender && m.reply_serial == serial; }, timeout_ms);
}

void bus_monitor::collect_until(const std::function<bool(const seen&)>& done, int timeout_ms)
{
    // A timeout_ms of zero or less makes the deadline already past, so nothing is read and nothing
    // is recorded.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        // Blocks for at most 50 ms per round, which bounds how far the deadline can be overshot.
        dbus_connection_read_write(m_connection, 50);
        bool found = false;
        // Drains every queued message, even after one matched, so messages() holds the whole batch
        // that arrived together.
        while (DBusMessage* m = dbus_connection_pop_message(m_connection)) {
            const char* s = dbus_message_get_sender(m);
            const char* member = dbus_message_get_member(m);
            const char* interface = dbus_message_get_interface(m);
            const char* path = dbus_message_get_path(m);
            const char* destination = dbus_message_get_destination(m);
            seen entry{dbus_message_get_type(m),
                       s != nullptr ? s : "",
                       dbus_message_get_serial(m),
                       dbus_message_get_reply_serial(m),
                       member != nullptr ? member : "",
                       interface != nullptr ? interface : "",
                       path != nullptr ? path : "",
                       destination != nullptr ? destination : "",
                       {}};
            if (entry.type == DBUS_MESSAGE_TYPE_SIGNAL) {
                DBusMessageIter iter;
                // Only string arguments are kept, so indexes into strings count strings alone;
                // other argument types are skipped.
                for (bool more = dbus_message_iter_init(m, &iter); more; more = dbus_message_iter_next(&iter)) {
                    if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING)
                        continue;
                    const char* text = nullptr;
                    dbus_message_iter_get_basic(&iter, &text);
                    entry.strings.emplace_back(text != nullptr ? text : "");
                }
            }
            dbus_message_unref(m);
            // Kept before the test: a condition may look at messages().
            m_seen.push_back(std::move(entry));
            found = found || done(m_seen.back());
        }
        // If the deadline passes with no match, the function simply returns, and the caller must
        // check messages() itself.
        if (found)
            return;
    }
}

std::vector<std::string> bus_monitor::owners_of(const std::string& name) const
{
    std::vector<std::string> out;
    // A NameOwnerChanged signal with ("x", ":1.3", "") is a release and is skipped; ("x", "",
    // ":1.5") adds ":1.5".
    for (const auto& s : m_seen)
        if (s.type == DBUS_MESSAGE_TYPE_SIGNAL && s.member == "NameOwnerChanged" && s.strings.size() == 3 &&
            s.strings[0] == name && !s.strings[2].empty())
            out.push_back(s.strings[2]);
    return out;
}

std::vector<bus_monitor::seen> bus_monitor::calls_from(const std::string& sender) const
{
    std::vector<seen> out;
    for (const auto& s : m_seen)
        if (s.sender == sender && s.type == DBUS_MESSAGE_TYPE_METHOD_CALL)
            out.push_back(s);
    return out;
}

std::vector<bus_monitor::seen> bus_monitor::replies_to(const std::string& sender, std::uint32_t serial) const
{
    std::vector<seen> out;
    // Method returns and errors both count as answers, so a call that got both would show two
    // entries.
    for (const auto& s : m_seen)
        if (s.sender == sender && s.reply_serial == serial &&
            (s.type == DBUS_MESSAGE_TYPE_METHOD_RETURN || s.type == DBUS_MESSAGE_TYPE_ERROR))
            out.push_back(s);
    return out;
}

}  // namespace nrvtest
