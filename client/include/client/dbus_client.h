#pragma once
#include <dbus/dbus.h>

#include <functional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/transfer_client.h"
#include "session/handler_table.h"
#include "session/iface.h"

// The one door through which user programs talk D-Bus as clients: a
// connection under a bus name of its own, the transfer_client that sends
// every call over it, and signal handlers keyed by path, interface and
// member.
//
// The bus may go away under the connection (its daemon ends or restarts).
// The bus library would end the whole process then, before its owner could
// finish what it must (a session proxy still owes the daemon its Close);
// instead `disconnected()` turns true and the callback given to
// `on_disconnect` runs, on the thread that dispatches the connection (the
// main loop's, once a subscription attached it), and later calls fail.
//
// Error codes are set on failure and never cleared. signal_subscribe is the
// exception: when the bus library cannot install the message filter (out of
// memory) it returns false and leaves the code as it was.
class DbusClient {
public:
    using handler_type = std::function<DBusHandlerResult(transfer_client&)>;

    class HandlerContext {
    public:
        HandlerContext() = default;
        HandlerContext(handler_type handler, std::string sender)
            : m_handler(std::move(handler)), m_sender(std::move(sender))
        {}
        HandlerContext(HandlerContext&& other) noexcept
            : m_handler(std::exchange(other.m_handler, nullptr)), m_sender(std::move(other.m_sender))
        {}
        HandlerContext& operator=(HandlerContext&& other) noexcept
        {
            m_handler = std::exchange(other.m_handler, nullptr);
            m_sender = std::move(other.m_sender);
            return *this;
        }
        explicit operator bool() const { return static_cast<bool>(m_handler); }
        DBusHandlerResult operator()(transfer_client& client) const { return m_handler(client); }
        // The bus name the signal must come from; empty for any sender.
        const std::string& sender() const { return m_sender; }

    private:
        handler_type m_handler;
        std::string m_sender;
    };

    explicit DbusClient(const std::string& name) : m_name(name) {}
    explicit DbusClient(std::string&& name) : m_name(std::move(name)) {}
    ~DbusClient();
    DbusClient(const DbusClient&) = delete;
    DbusClient& operator=(const DbusClient&) = delete;

    bool connect(DBusBusType type, std::error_code& ec);
    bool disconnect();
    bool is_connected() const;
    // True once the bus dropped the connection while this client held it.
    bool disconnected() const { return m_disconnected; }
    // Must not throw; what it throws is dropped.
    void on_disconnect(std::function<void()> callback) { m_on_disconnect = std::move(callback); }
    transfer_client& protocol() { return m_protocol; }
    const std::string& name() const { return m_name; }

    bool signal_subscribe(dbus_iface::iface&& signal, handler_type handler, std::error_code& ec);
    // The same, but only signals sent by the owner of `sender` (a well-known
    // or unique bus name) reach the handler; others are ignored. A sender
    // that is no valid bus name gives 0x800.
    bool signal_subscribe(dbus_iface::iface&& signal, handler_type handler, const std::string& sender,
                          std::error_code& ec);
    const HandlerContext* get_context(const std::string& path, const std::string& interface,
                                      const std::string& member) const;

    // Runs `lost` once, on the thread that dispatches the connection (the
    // main loop's, which this attaches), when the well-known `name` stops
    // being owned by the unique name `owner`: its owner left the bus, or
    // gave the name up. When the bus already names another owner (or none)
    // at the call, `lost` runs before it returns. A name or owner that is no
    // valid bus name gives 0x800; without a connection 0x803. Must not
    // throw; what it throws is dropped.
    bool watch_owner(const std::string& name, const std::string& owner, std::function<void()> lost,
                     std::error_code& ec);

    static DBusHandlerResult primary_handler(DBusConnection* connection, DBusMessage* message, void* client);
    static DBusHandlerResult disconnect_filter(DBusConnection* connection, DBusMessage* message, void* client);
    static std::string make_interface_rule(const std::string& interface);

private:
    using interface_table = dbus_handlers::interface_table<HandlerContext>;

    // The library's shared connection to the bus, with the filter that
    // notices its loss; false when there is none.
    bool attach(DBusBusType type);
    // Gives up the shared connection once a request found it closed, so
    // that the library opens a new one at the next attach.
    void drop_closed();
    DBusHandlerResult dispatch(DBusMessage* message);
    bool from_expected_sender(const HandlerContext& context, DBusMessage* message) const;
    void track_owner(const std::string& name);
    void watch_owner_changes(const std::string& name);
    std::string ask_owner(const std::string& name);
    bool attach_filter();

    DBusConnection* m_connection = nullptr;
    std::unordered_map<std::string, interface_table> m_handlers;
    transfer_client m_protocol;
    std::string m_name;
    bool m_filter_installed = false;
    bool m_watching_disconnect = false;
    bool m_disconnected = false;
    std::function<void()> m_on_disconnect;
    // Current unique owner of each well-known name a subscription is bound to.
    std::unordered_map<std::string, std::string> m_owners;
    // Owners whose loss the owner of this client waits for.
    struct owner_watch {
        std::string name;
        std::string owner;
        std::function<void()> lost;
    };
    std::vector<owner_watch> m_watches;
};
