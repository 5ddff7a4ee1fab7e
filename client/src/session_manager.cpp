#include "client/session_manager.h"

#include <cstring>

namespace {

constexpr const char* manager_name = "org.gnome.SessionManager";
constexpr const char* manager_path = "/org/gnome/SessionManager";
constexpr const char* manager_interface = "org.gnome.SessionManager";
constexpr const char* client_interface = "org.gnome.SessionManager.ClientPrivate";

void answer(GDBusProxy* client, GVariant* parameters, const SessionManager::answering_callback& callback)
{
    // The flags come from the manager's side of the bus: a signal of another
    // shape is not a question this client knows how to answer.
    if (client == nullptr || parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)")))
        return;
    guint32 flags = 0;
    g_variant_get(parameters, "(u)", &flags);
    std::pair<bool, std::string> reply{true, std::string()};
    if (callback)
        reply = callback(flags);
    // GVariant texts are UTF-8 without NUL; a reason that is not is mended
    // rather than left unanswered.
    gchar* reason = g_utf8_make_valid(reply.second.c_str(), static_cast<gssize>(std::strlen(reply.second.c_str())));
    GVariant* result = g_dbus_proxy_call_sync(client, "EndSessionResponse", g_variant_new("(bs)", reply.first, reason),
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_free(reason);
    if (result != nullptr)
        g_variant_unref(result);
}

// A connection of the program's own to the bus at its present address,
// ending the program when the bus goes away as GLib's shared one does.
GDBusConnection* open_bus(GBusType bus_type, GError** error)
{
    gchar* address = g_dbus_address_get_for_bus_sync(bus_type, nullptr, error);
    if (address == nullptr)
        return nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
    g_free(address);
    if (connection != nullptr)
        g_dbus_connection_set_exit_on_close(connection, TRUE);
    return connection;
}

bool refuse(GError** error, GIOErrorEnum code, const char* message)
{
    g_set_error_literal(error, G_IO_ERROR, code, message);
    return false;
}

}  // namespace

namespace sm_handler {

void query_end_session(GDBusProxy* client, GVariant* parameters, const SessionManager::answering_callback& callback)
{
    answer(client, parameters, callback);
}

void end_session(GDBusProxy* client, GVariant* parameters, const SessionManager::answering_callback& callback)
{
    answer(client, parameters, callback);
}

void cancel_end_session(const SessionManager::notifying_callback& callback)
{
    if (callback)
        callback();
}

void stop(const SessionManager::notifying_callback& callback)
{
    if (callback)
        callback();
}

}  // namespace sm_handler

SessionManager::~SessionManager()
{
    drop_client();
    g_free(m_client_path);
    if (m_manager != nullptr)
        g_object_unref(m_manager);
    if (m_connection != nullptr)
        g_object_unref(m_connection);
}

bool SessionManager::connect(GBusType bus_type, GError** error)
{
    GDBusConnection* connection = g_bus_get_sync(bus_type, nullptr, error);
    if (connection == nullptr)
        return false;
    // GLib hands out its shared connection as long as anything in the
    // program still holds it, also once its bus has gone away (its daemon
    // ended or restarted) and it is closed: the manager then takes a
    // connection of its own to the bus that serves now.
    if (g_dbus_connection_is_closed(connection)) {
        g_object_unref(connection);
        connection = open_bus(bus_type, error);
        if (connection == nullptr)
            return false;
    }
    GDBusProxy* manager = g_dbus_proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, manager_name,
                                                manager_path, manager_interface, nullptr, error);
    if (manager == nullptr) {
        g_object_unref(connection);
        return false;
    }
    // A second connect replaces what the first made.
    if (m_manager != nullptr)
        g_object_unref(m_manager);
    if (m_connection != nullptr)
        g_object_unref(m_connection);
    m_connection = connection;
    m_manager = manager;
    return true;
}

SessionManager& SessionManager::set_callback(Signal signal, answering_callback&& callback)
{
    if (signal == QueryEndSession || signal == EndSession)
        m_answering[static_cast<std::size_t>(signal)] = std::move(callback);
    return *this;
}

SessionManager& SessionManager::set_callback(Signal signal, notifying_callback&& callback)
{
    if (signal == CancelEndSession || signal == Stop)
        m_notifying[static_cast<std::size_t>(signal - CancelEndSession)] = std::move(callback);
    return *this;
}

bool SessionManager::register_client(const std::string& app_id, GError** error)
{
    if (m_manager == nullptr)
        return refuse(error, G_IO_ERROR_NOT_CONNECTED, "Not connected to the session manager");
    if (m_client_path != nullptr)
        return refuse(error, G_IO_ERROR_EXISTS, "Already registered with the session manager");
    if (app_id.find('\0') != std::string::npos || !g_utf8_validate(app_id.c_str(), -1, nullptr))
        return refuse(error, G_IO_ERROR_INVALID_ARGUMENT, "The application id is not a valid text");

    GVariant* reply = g_dbus_proxy_call_sync(m_manager, "RegisterClient", g_variant_new("(ss)", app_id.c_str(), ""),
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    if (reply == nullptr)
        return false;
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(o)"))) {
        g_variant_unref(reply);
        return refuse(error, G_IO_ERROR_INVALID_DATA, "The session manager answered without a client path");
    }
    g_variant_get(reply, "(o)", &m_client_path);
    g_variant_unref(reply);

    m_client = g_dbus_proxy_new_sync(m_connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, manager_name, m_client_path,
                                     client_interface, nullptr, error);
    if (m_client == nullptr) {
        unregister_client(nullptr);
        return false;
    }
    g_signal_connect(m_client, "g-signal", G_CALLBACK(dispatcher), this);
    return true;
}

bool SessionManager::unregister_client(GError** error)
{
    if (m_client_path == nullptr)
        return refuse(error, G_IO_ERROR_NOT_INITIALIZED, "Not registered with the session manager");
    if (m_manager == nullptr)
        return refuse(error, G_IO_ERROR_NOT_CONNECTED, "Not connected to the session manager");
    GVariant* reply = g_dbus_proxy_call_sync(m_manager, "UnregisterClient", g_variant_new("(o)", m_client_path),
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    if (reply == nullptr)
        return false;
    g_variant_unref(reply);
    drop_client();
    g_free(m_client_path);
    m_client_path = nullptr;
    return true;
}

void SessionManager::disconnect()
{
    if (m_manager != nullptr) {
        g_object_unref(m_manager);
        m_manager = nullptr;
    }
}

void SessionManager::drop_client()
{
    if (m_client == nullptr)
        return;
    // GLib may still hold the proxy for a dispatch under way; this object
    // must not be reached through it afterwards.
    g_signal_handlers_disconnect_by_data(m_client, this);
    g_object_unref(m_client);
    m_client = nullptr;
}

void SessionManager::dispatcher(GDBusProxy* proxy, gchar*, gchar* signal, GVariant* parameters, gpointer self)
{
    // Nothing thrown may unwind through GLib's C frames.
    try {
        auto* manager = static_cast<SessionManager*>(self);
        if (signal == nullptr)
            return;
        if (std::strcmp(signal, "QueryEndSession") == 0)
            sm_handler::query_end_session(proxy, parameters, manager->m_answering[0]);
        else if (std::strcmp(signal, "EndSession") == 0)
            sm_handler::end_session(proxy, parameters, manager->m_answering[1]);
        else if (std::strcmp(signal, "CancelEndSession") == 0)
            sm_handler::cancel_end_session(manager->m_notifying[0]);
        else if (std::strcmp(signal, "Stop") == 0)
            sm_handler::stop(manager->m_notifying[1]);
    } catch (...) {
    }
}
