#include "session/dbus_server.h"

#include <dbus/dbus-glib-lowlevel.h>

#include <cstring>
#include <exception>

#include "foundation/logger.h"
#include "session/bus_checks.h"
#include "session/network_error.h"
#include "session/server_error.h"

namespace {

constexpr const char* departure_rule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                       "interface='org.freedesktop.DBus',member='NameOwnerChanged'";

}  // namespace

DbusServer::DbusServer() = default;

DbusServer::~DbusServer()
{
    disconnect();
    if (m_loop != nullptr)
        g_main_loop_unref(m_loop);
}

void DbusServer::set_name(const std::string& name)
{
    // The name was requested with the connection; another one now would
    // only misreport what the bus gave.
    if (m_connection == nullptr && !m_finished)
        m_name = name;
}

bool DbusServer::connect(DBusBusType type, std::error_code& ec)
{
    // The sessions and the object paths of a released connection are not
    // carried over to a new one; a stopped server stays stopped.
    if (m_finished) {
        ec = server_error::invalid_connection;
        return false;
    }
    // A second shared reference would be leaked, and the name asked for
    // again on the same connection.
    if (m_connection != nullptr) {
        ec = server_error::bus_in_use;
        return false;
    }
    // The name may carry a login ("ru.corvane." and the user's name) that
    // is no valid bus name; the bus library would abort on it.
    if (!bus_checks::valid_bus_name(m_name)) {
        ec = server_error::invalid_name;
        return false;
    }
    DBusError error;
    dbus_error_init(&error);
    m_connection = dbus_bus_get(type, &error);
    dbus_error_free(&error);
    if (m_connection == nullptr) {
        ec = server_error::invalid_connection;
        return false;
    }
    // The library's default for a shared connection is to end the process
    // when it drops. Only with our own filter in place is that turned off:
    // without it the loop would run on, serving nobody.
    if (dbus_connection_add_filter(m_connection, &DbusServer::disconnect_filter, this, nullptr)) {
        m_watching_disconnect = true;
        dbus_connection_set_exit_on_disconnect(m_connection, FALSE);
    }
    const int answer = dbus_bus_request_name(m_connection, m_name.c_str(), DBUS_NAME_FLAG_REPLACE_EXISTING, &error);
    dbus_error_free(&error);
    if (answer != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER && answer != DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER) {
        ec = server_error::bus_in_use;
        return false;
    }
    if (!is_connected()) {
        ec = server_error::not_connected;
        return false;
    }
    return true;
}

void DbusServer::create_loop()
{
    if (m_loop == nullptr && !m_finished)
        m_loop = g_main_loop_new(nullptr, FALSE);
}

bool DbusServer::register_handler(dbus_iface::iface&& descriptor, handler_type handler, std::error_code& ec)
{
    if (!is_connected()) {
        ec = server_error::not_connected;
        return false;
    }
    const std::string path = descriptor.path();
    const std::string interface = descriptor.interface();
    const std::string member = descriptor.method();
    // The library cannot take such a path: it would abort rather than
    // refuse it.
    if (!bus_checks::valid_object_path(path)) {
        ec = server_error::path_in_use;
        return false;
    }

    auto found = m_handlers.find(path);
    if (found != m_handlers.end()) {
        auto& interfaces = found->second.second;
        auto& members = interfaces[interface];
        if (members.count(member) != 0) {
            ec = server_error::interface_in_use;
            return false;
        }
        if (!members.emplace(member, HandlerContext(std::move(handler))).second) {
            ec = server_error::internal_error;
            return false;
        }
        return true;
    }

    interface_table::mapped_type members;
    members.emplace(member, HandlerContext(std::move(handler)));
    interface_table interfaces;
    interfaces.emplace(interface, std::move(members));
    auto [entry, inserted] = m_handlers.emplace(path, path_entry(this, std::move(interfaces)));
    if (!inserted) {
        ec = server_error::internal_error;
        return false;
    }
    DBusObjectPathVTable vtable{};
    vtable.unregister_function = nullptr;
    vtable.message_function = &DbusServer::primary_handler;
    m_vtables.push_back(vtable);
    if (!dbus_connection_register_object_path(m_connection, path.c_str(), &m_vtables.back(), &entry->second)) {
        ec = server_error::path_in_use;
        return false;
    }
    m_registered_paths.push_back(path);
    return true;
}

void DbusServer::setup_connection()
{
    if (m_connection == nullptr || m_attached)
        return;
    // Sessions belong to connections: when a caller leaves the bus its
    // session goes too, so a stream of short-lived clients does not grow
    // the server. The match is added synchronously so no departure that
    // follows a first call can be missed.
    if (!m_watching_departures &&
        dbus_connection_add_filter(m_connection, &DbusServer::departure_filter, this, nullptr)) {
        m_watching_departures = true;
        DBusError error;
        dbus_error_init(&error);
        dbus_bus_add_match(m_connection, departure_rule, &error);
        if (dbus_error_is_set(&error))
            nrvl::Logger::warning("Unable to watch bus departures: %s", error.message);
        dbus_error_free(&error);
    }
    dbus_connection_setup_with_g_main(m_connection, nullptr);
    m_attached = true;
}

void DbusServer::start()
{
    // A second run from inside a handler would nest the loop and never give
    // the first one back; one that no connection feeds would never end.
    if (m_loop == nullptr || !m_attached || m_running)
        return;
    m_running = true;
    g_main_loop_run(m_loop);
    m_running = false;
}

void DbusServer::quit()
{
    if (m_loop != nullptr && m_running)
        g_main_loop_quit(m_loop);
}

void DbusServer::stop()
{
    if (m_loop == nullptr)
        return;
    g_main_loop_quit(m_loop);
    disconnect();
    g_main_loop_unref(m_loop);
    m_loop = nullptr;
}

void DbusServer::disconnect()
{
    if (m_connection == nullptr)
        return;
    if (m_watching_departures) {
        dbus_connection_remove_filter(m_connection, &DbusServer::departure_filter, this);
        m_watching_departures = false;
    }
    // Exit-on-disconnect stays off: this may run inside the dispatch of the
    // very "Disconnected" signal, after which the library would act on it.
    if (m_watching_disconnect) {
        dbus_connection_remove_filter(m_connection, &DbusServer::disconnect_filter, this);
        m_watching_disconnect = false;
    }
    // The connection is the process's shared one and outlives this server:
    // its paths must not keep pointing into a server that has let go (or is
    // about to be destroyed). The library allows this from inside a dispatch
    // of the same path, which is where a "Stop" handler runs.
    for (const auto& path : m_registered_paths)
        dbus_connection_unregister_object_path(m_connection, path.c_str());
    m_registered_paths.clear();
    dbus_connection_unref(m_connection);
    m_connection = nullptr;
    m_attached = false;
    m_finished = true;
}

bool DbusServer::is_connected() const
{
    return m_connection != nullptr && dbus_connection_get_is_connected(m_connection);
}

bool DbusServer::emit_signal(dbus_iface::iface&& descriptor, std::error_code& ec)
{
    if (!is_connected()) {
        ec = network_error::disconnected;
        return false;
    }
    return network_protocol::broadcast(m_connection, descriptor.path(), descriptor.interface(), descriptor.method(),
                                       ec);
}

transfer_session* DbusServer::get_session(const char* sender)
{
    if (sender == nullptr)
        return nullptr;
    auto found = m_sessions.find(sender);
    return found != m_sessions.end() ? &found->second : nullptr;
}

bool DbusServer::register_connection(const char* sender, std::error_code& ec)
{
    if (!is_connected()) {
        ec = server_error::not_connected;
        return false;
    }
    if (sender == nullptr) {
        ec = server_error::invalid_sender;
        return false;
    }
    auto [entry, inserted] = m_sessions.emplace(sender, transfer_session{});
    if (!inserted) {
        ec = server_error::register_failure;
        return false;
    }
    entry->second.protocol().network().set_connection(m_connection);
    ++m_callers;
    return true;
}

bool DbusServer::unregister_connection(const std::string& sender)
{
    return m_sessions.erase(sender) != 0;
}

bool DbusServer::is_registered(const std::string& sender) const
{
    return m_sessions.count(sender) != 0;
}

bool DbusServer::discard(const std::string& sender)
{
    auto* session = get_session(sender.c_str());
    if (session == nullptr)
        return false;
    if (session->protocol().is_session_established())
        session->protocol().reset();
    return true;
}

transfer_session* DbusServer::process(DBusMessage* message)
{
    const char* sender = dbus_message_get_sender(message);
    if (sender == nullptr)
        return nullptr;
    transfer_session* session = get_session(sender);
    if (session == nullptr) {
        std::error_code ec;
        if (!register_connection(sender, ec))
            return nullptr;
        session = get_session(sender);
    }
    session->protocol().network().set_message(message);
    return session;
}

DBusHandlerResult DbusServer::primary_handler(DBusConnection*, DBusMessage* message, void* user_data)
{
    if (user_data == nullptr)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const auto& entry = *static_cast<const path_entry*>(user_data);
    // The handler's own failures are caught in dispatch; this catches what
    // the bookkeeping before it may throw (running out of memory), so the
    // caller gets the library's error at once. Nothing after the handler
    // allocates, so no answered call is answered twice this way.
    try {
        return entry.first->dispatch(entry, message);
    } catch (...) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
}

DBusHandlerResult DbusServer::dispatch(const path_entry& entry, DBusMessage* message)
{
    // Only calls are served; a signal addressed to one of our paths is not a
    // request and must not run a handler.
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char* interface = dbus_message_get_interface(message);
    const char* member = dbus_message_get_member(message);
    if (interface == nullptr || member == nullptr)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    transfer_session* session = process(message);
    if (session == nullptr)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const std::string sender = dbus_message_get_sender(message);
    const bool reply_expected = !dbus_message_get_no_reply(message);

    DBusHandlerResult result = DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (const auto* handler = dbus_handlers::find(entry.second, interface, member)) {
        // No exception may unwind through libdbus.
        try {
            result = (*handler)(*session, m_store);
        } catch (const std::exception& e) {
            nrvl::Logger::critical("Request handler failed: %s", e.what());
        } catch (...) {
            nrvl::Logger::critical("Request handler failed: %s", "unknown exception");
        }
    }

    // The message is only borrowed for this dispatch. The handler may have
    // dropped the session (or the whole connection), so look it up again.
    // A call the handler kept is answered later (deferred_call).
    bool answered = false;
    if (auto after = m_sessions.find(sender); after != m_sessions.end()) {
        const network_protocol& net = after->second.protocol().network();
        answered = net.answered() || net.kept();
        after->second.protocol().network().set_message(nullptr);
    }

    // Exactly one answer per call: an answered call is handled, whatever
    // the handler returned, so the bus library adds no error of its own; a
    // call that wants no reply never gets one; a call left unanswered is
    // given to the bus library, whose standard error reaches the caller at
    // once instead of after its time-out.
    if (!reply_expected || answered)
        return DBUS_HANDLER_RESULT_HANDLED;
    if (result == DBUS_HANDLER_RESULT_NEED_MEMORY)
        return result;
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult DbusServer::departure_filter(DBusConnection*, DBusMessage* message, void* user_data)
{
    try {
        bus_checks::owner_change change;
        if (user_data != nullptr && bus_checks::read_owner_change(message, change) && change.name[0] == ':' &&
            change.new_owner.empty()) {
            auto* server = static_cast<DbusServer*>(user_data);
            server->unregister_connection(change.name);
            if (server->m_on_departure)
                server->m_on_departure(change.name);
        }
    } catch (...) {
        // Out of memory while reading the signal: the session stays.
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult DbusServer::disconnect_filter(DBusConnection*, DBusMessage* message, void* user_data)
{
    // Only the library itself delivers this signal on the local path; the
    // bus refuses to route anything on the local interface.
    if (user_data != nullptr && dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected") &&
        dbus_message_has_path(message, DBUS_PATH_LOCAL)) {
        auto* server = static_cast<DbusServer*>(user_data);
        server->m_disconnected = true;
        // Quits the loop and lets go of the dead connection; the library
        // keeps its own reference for the rest of this dispatch.
        server->stop();
        server->disconnect();
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}
