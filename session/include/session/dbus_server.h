#pragma once
#include <dbus/dbus.h>
#include <glib.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/store_manager.h"
#include "session/handler_table.h"
#include "session/iface.h"
#include "session/transfer_session.h"

// Puts a process on a bus under a well-known name and turns each incoming
// method call into a call of the handler registered for its path, interface
// and member, with the caller's transfer_session and the named-object store.
// libdbus runs on a GLib main loop, on one thread.
//
// Start-up runs in this order:
//   set_name           the well-known name to request
//   connect            the shared bus connection, and the name on it
//   create_loop        a GLib main loop on the default context, not running
//   (fill manager())
//   register_handler   once per method; needs the connection
//   setup_connection   attaches the connection to the loop's context
//   start              runs the loop until stop (or quit)
// stop (or disconnect) ends the server for good: it serves one connection in
// its life, so calls that would start it again do nothing or fail. quit only
// ends the running loop: an owner whose stop requests come from handlers,
// signals and other bus connections quits from wherever the request lands
// and releases the connection itself with stop once start has returned, on
// the loop's thread, where no dispatch still uses it.
//
// The bus may go away under a running server (a restart of the bus daemon).
// The bus library would end the whole process on that, losing whatever its
// owner has not saved; instead the server stops as if `stop` had been called
// (start returns) and `disconnected()` says why, so the owner can shut down
// in order.
//
// Out of order, a call does no harm: one that returns an error code fails
// with it, one that returns nothing does nothing.
//   set_name           ignored once a connection is held or was released
//   connect            4101 while a connection is held (also the one a
//                      refused name left); 4097 after stop or disconnect
//   create_loop        nothing once a loop exists, or after stop
//   register_handler   4096 without a connected connection
//   setup_connection   nothing without a connection, or a second time
//   start              returns at once without a loop, before
//                      setup_connection, or while the loop already runs (a
//                      handler calling it); a started loop that no
//                      connection feeds would never end
//   stop, disconnect   nothing when there is nothing to stop or release
//   emit_signal        "network" 0x10000 without a connection
class DbusServer {
public:
    using handler_type = std::function<DBusHandlerResult(transfer_session&, nrvl::StoreManager&)>;

    DbusServer();
    ~DbusServer();
    DbusServer(const DbusServer&) = delete;
    DbusServer& operator=(const DbusServer&) = delete;

    void set_name(const std::string& name);
    bool connect(DBusBusType type, std::error_code& ec);
    void create_loop();
    bool register_handler(dbus_iface::iface&& descriptor, handler_type handler, std::error_code& ec);
    void setup_connection();
    void start();
    // Ends the loop's run; the connection stays until stop or disconnect.
    // Nothing when no loop exists or none runs.
    void quit();
    void stop();
    void disconnect();
    bool is_connected() const;
    // True once the bus dropped the connection while this server held it;
    // the server has then stopped. A `stop` or `disconnect` of the owner's
    // own does not count.
    bool disconnected() const { return m_disconnected; }
    bool emit_signal(dbus_iface::iface&& descriptor, std::error_code& ec);
    nrvl::StoreManager& manager() { return m_store; }

    // Called with the unique name of each connection that leaves the bus
    // (after its session is dropped), on the loop's thread, from the filter
    // that already watches departures: state an owner ties to a caller's
    // connection goes with it. Set before setup_connection; the callback
    // must not throw out (what it throws is dropped).
    using departure_callback = std::function<void(const std::string& unique_name)>;
    void on_departure(departure_callback callback) { m_on_departure = std::move(callback); }

    // Every connection that ever called, including those that have left;
    // "Shutdown" at stop is sent when this is above 0.
    std::size_t connection_count() const { return m_callers; }
    // Sessions held now: those of connections still on the bus.
    std::size_t session_count() const { return m_sessions.size(); }

private:
    // The callers' sessions, one per connection that called: what dispatch
    // and the departure filter keep, and nothing outside them touches.
    transfer_session* get_session(const char* sender);
    bool register_connection(const char* sender, std::error_code& ec);
    bool unregister_connection(const std::string& sender);
    bool is_registered(const std::string& sender) const;
    bool discard(const std::string& sender);
    transfer_session* process(DBusMessage* message);

    class HandlerContext {
    public:
        HandlerContext() = default;
        explicit HandlerContext(handler_type handler) : m_handler(std::move(handler)) {}
        HandlerContext(HandlerContext&& other) noexcept : m_handler(std::exchange(other.m_handler, nullptr)) {}
        HandlerContext& operator=(HandlerContext&& other) noexcept
        {
            m_handler = std::exchange(other.m_handler, nullptr);
            return *this;
        }
        explicit operator bool() const { return static_cast<bool>(m_handler); }
        DBusHandlerResult operator()(transfer_session& session, nrvl::StoreManager& store) const
        {
            return m_handler(session, store);
        }

    private:
        handler_type m_handler;
    };

    using interface_table = dbus_handlers::interface_table<HandlerContext>;
    using path_entry = std::pair<DbusServer*, interface_table>;

    static DBusHandlerResult primary_handler(DBusConnection* connection, DBusMessage* message, void* user_data);
    static DBusHandlerResult departure_filter(DBusConnection* connection, DBusMessage* message, void* user_data);
    static DBusHandlerResult disconnect_filter(DBusConnection* connection, DBusMessage* message, void* user_data);
    DBusHandlerResult dispatch(const path_entry& entry, DBusMessage* message);

    DBusConnection* m_connection = nullptr;
    GMainLoop* m_loop = nullptr;
    std::list<DBusObjectPathVTable> m_vtables;
    // Paths registered with the current connection, released with it.
    std::vector<std::string> m_registered_paths;
    std::map<std::string, transfer_session> m_sessions;
    std::string m_name;
    std::unordered_map<std::string, path_entry> m_handlers;
    nrvl::StoreManager m_store;
    departure_callback m_on_departure;
    std::size_t m_callers = 0;
    bool m_watching_departures = false;
    bool m_watching_disconnect = false;
    bool m_disconnected = false;
    // Start-up progress: the connection attached to the loop's context, the
    // loop running, and a connection released (the server has ended).
    bool m_attached = false;
    bool m_running = false;
    bool m_finished = false;
};
