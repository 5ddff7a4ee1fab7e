#include "client/dbus_client.h"

#include <dbus/dbus-glib-lowlevel.h>

#include <cstdio>

#include "client/client_error.h"
#include "session/bus_checks.h"
#include "session/bus_names.h"

namespace {

bool is_unique_name(const std::string& name)
{
    return !name.empty() && name[0] == ':';
}

// The probes share one name: each asks for it allowing others to take it
// over, and a probe that is only queued still goes on.
bool is_probe_name(const std::string& name)
{
    return name == dbus::bus::helper;
}

}  // namespace

DbusClient::~DbusClient()
{
    disconnect();
}

bool DbusClient::connect(DBusBusType type, std::error_code& ec)
{
    if (!dbus_validate_bus_name(m_name.c_str(), nullptr)) {
        ec = client_error::invalid_bus_name;
        return false;
    }
    // What an earlier connect left (one that failed, a bus that went away)
    // is given up first.
    disconnect();
    const bool probe = is_probe_name(m_name);
    const unsigned flags =
        probe ? DBUS_NAME_FLAG_REPLACE_EXISTING | DBUS_NAME_FLAG_ALLOW_REPLACEMENT : DBUS_NAME_FLAG_REPLACE_EXISTING;
    int answer = -1;
    // The bus library shares one connection per bus and hands it out until
    // it has noticed that the bus went away (its daemon ended or restarted),
    // which it does only on its next exchange over it: the name's request
    // that finds the connection closed is made once more, on the fresh
    // connection the library opens once it knows.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!attach(type)) {
            ec = client_error::invalid_connection;
            return false;
        }
        answer = dbus_bus_request_name(m_connection, m_name.c_str(), flags, nullptr);
        if (answer >= 0 || dbus_connection_get_is_connected(m_connection) || attempt > 0)
            break;
        drop_closed();
    }
    const bool granted = answer == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER ||
                         answer == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER ||
                         (probe && answer == DBUS_REQUEST_NAME_REPLY_IN_QUEUE);
    if (!granted) {
        ec = client_error::bus_in_use;
        return false;
    }
    if (!is_connected()) {
        ec = client_error::not_connected;
        return false;
    }
    m_protocol.network().set_connection(m_connection);
    return true;
}

void DbusClient::drop_closed()
{
    DBusConnection* closed = dbus_connection_ref(m_connection);
    disconnect();
    // The library forgets a shared connection once it has dispatched its
    // "Disconnected"; with this client's filters off, nothing here hears it.
    while (dbus_connection_dispatch(closed) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    dbus_connection_unref(closed);
}

bool DbusClient::attach(DBusBusType type)
{
    DBusError error;
    dbus_error_init(&error);
    m_connection = dbus_bus_get(type, &error);
    dbus_error_free(&error);
    if (m_connection == nullptr)
        return false;
    // Only with our own filter in place is the library's exit on a lost bus
    // turned off; without it nobody would notice the loss.
    if (!m_watching_disconnect &&
        dbus_connection_add_filter(m_connection, &DbusClient::disconnect_filter, this, nullptr)) {
        m_watching_disconnect = true;
        dbus_connection_set_exit_on_disconnect(m_connection, FALSE);
    }
    return true;
}

bool DbusClient::disconnect()
{
    if (m_connection != nullptr) {
        if (m_filter_installed) {
            dbus_connection_remove_filter(m_connection, &DbusClient::primary_handler, this);
            m_filter_installed = false;
        }
        // Exit-on-disconnect stays off: this may run inside the dispatch of
        // the very "Disconnected" signal, after which the library acts on it.
        if (m_watching_disconnect) {
            dbus_connection_remove_filter(m_connection, &DbusClient::disconnect_filter, this);
            m_watching_disconnect = false;
        }
        dbus_connection_unref(m_connection);
        m_connection = nullptr;
        m_protocol.network().set_connection(nullptr);
    }
    return true;
}

bool DbusClient::is_connected() const
{
    return m_connection != nullptr && dbus_connection_get_is_connected(m_connection);
}

std::string DbusClient::make_interface_rule(const std::string& interface)
{
    static constexpr const char format[] = "type='signal',interface='%s'";
    char rule[256];
    if (sizeof(format) - 1 + interface.size() > sizeof(rule))
        return {};
    std::snprintf(rule, sizeof(rule), format, interface.c_str());
    return rule;
}

bool DbusClient::signal_subscribe(dbus_iface::iface&& signal, handler_type handler, std::error_code& ec)
{
    return signal_subscribe(std::move(signal), std::move(handler), std::string(), ec);
}

bool DbusClient::signal_subscribe(dbus_iface::iface&& signal, handler_type handler, const std::string& sender,
                                  std::error_code& ec)
{
    if (!is_connected()) {
        ec = client_error::not_connected;
        return false;
    }
    // The sender goes into a match rule and a bus call: anything but a bus
    // name could rewrite the rule, and the library aborts on malformed text.
    if (!sender.empty() && !bus_checks::valid_bus_name(sender)) {
        ec = client_error::invalid_bus_name;
        return false;
    }
    const std::string path = signal.path();
    const std::string interface = signal.interface();
    const std::string member = signal.method();

    const bool new_path = m_handlers.find(path) == m_handlers.end();
    auto& members = m_handlers[path][interface];
    if (members.count(member) != 0) {
        ec = client_error::invalid_connection;
        return false;
    }
    members.emplace(member, HandlerContext(std::move(handler), sender));

    std::string rule = make_interface_rule(interface);
    if (!sender.empty() && !rule.empty())
        rule += ",sender='" + sender + "'";
    if (!rule.empty())
        dbus_bus_add_match(m_connection, rule.c_str(), nullptr);
    if (!sender.empty() && !is_unique_name(sender))
        track_owner(sender);

    if (!new_path)
        return true;
    return attach_filter();
}

bool DbusClient::attach_filter()
{
    if (m_filter_installed)
        return true;
    if (!dbus_connection_add_filter(m_connection, &DbusClient::primary_handler, this, nullptr))
        return false;
    dbus_connection_setup_with_g_main(m_connection, nullptr);
    m_filter_installed = true;
    return true;
}

void DbusClient::watch_owner_changes(const std::string& name)
{
    const std::string rule = "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
                             "',member='NameOwnerChanged',arg0='" +
                             name + "'";
    DBusError error;
    dbus_error_init(&error);
    dbus_bus_add_match(m_connection, rule.c_str(), &error);
    dbus_error_free(&error);
}

std::string DbusClient::ask_owner(const std::string& name)
{
    std::string out;
    DBusMessage* call =
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
    if (call == nullptr)
        return out;
    DBusError error;
    dbus_error_init(&error);
    const char* arg = name.c_str();
    if (dbus_message_append_args(call, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID)) {
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(m_connection, call, -1, &error);
        const char* owner = nullptr;
        if (reply != nullptr && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID) &&
            owner != nullptr)
            out = owner;
        if (reply != nullptr)
            dbus_message_unref(reply);
        dbus_error_free(&error);
    }
    dbus_message_unref(call);
    return out;
}

void DbusClient::track_owner(const std::string& name)
{
    if (m_owners.count(name) != 0)
        return;
    // Watch first, then ask: a change between the two is then not missed.
    watch_owner_changes(name);
    m_owners[name] = ask_owner(name);
}

bool DbusClient::watch_owner(const std::string& name, const std::string& owner, std::function<void()> lost,
                             std::error_code& ec)
{
    if (!is_connected()) {
        ec = client_error::not_connected;
        return false;
    }
    // Both go into a match rule and a bus call (see signal_subscribe).
    if (!bus_checks::valid_bus_name(name) || !is_unique_name(owner) || !bus_checks::valid_bus_name(owner)) {
        ec = client_error::invalid_bus_name;
        return false;
    }
    if (!attach_filter()) {
        ec = client_error::invalid_connection;
        return false;
    }
    // Watch first, then ask, as for a subscription's sender: a loss between
    // the two arrives as a signal, and one before them shows in the answer.
    watch_owner_changes(name);
    if (ask_owner(name) != owner) {
        try {
            lost();
        } catch (...) {
        }
        return true;
    }
    m_watches.push_back({name, owner, std::move(lost)});
    return true;
}

bool DbusClient::from_expected_sender(const HandlerContext& context, DBusMessage* message) const
{
    const std::string& wanted = context.sender();
    if (wanted.empty())
        return true;
    const char* sender = dbus_message_get_sender(message);
    if (sender == nullptr)
        return false;
    if (is_unique_name(wanted))
        return wanted == sender;
    auto found = m_owners.find(wanted);
    return found != m_owners.end() && !found->second.empty() && found->second == sender;
}

const DbusClient::HandlerContext* DbusClient::get_context(const std::string& path, const std::string& interface,
                                                          const std::string& member) const
{
    auto p = m_handlers.find(path);
    return p == m_handlers.end() ? nullptr : dbus_handlers::find(p->second, interface, member);
}

DBusHandlerResult DbusClient::primary_handler(DBusConnection*, DBusMessage* message, void* user_data)
{
    if (user_data == nullptr)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // No exception may unwind through libdbus: neither a handler's nor one
    // of the lookups before it (running out of memory).
    try {
        return static_cast<DbusClient*>(user_data)->dispatch(message);
    } catch (...) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
}

DBusHandlerResult DbusClient::disconnect_filter(DBusConnection*, DBusMessage* message, void* user_data)
{
    // Only the library itself delivers this signal on the local path.
    if (user_data == nullptr || !dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected") ||
        !dbus_message_has_path(message, DBUS_PATH_LOCAL))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    auto* client = static_cast<DbusClient*>(user_data);
    client->m_disconnected = true;
    try {
        if (client->m_on_disconnect)
            client->m_on_disconnect();
    } catch (...) {
        // Nothing may unwind through libdbus; the flag tells the owner.
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult DbusClient::dispatch(DBusMessage* message)
{
    // Only signals are dispatched: a method call or a reply that happens to
    // carry a subscribed path, interface and member is not a notification.
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    bus_checks::owner_change change;
    if (bus_checks::read_owner_change(message, change)) {
        auto found = m_owners.find(change.name);
        if (found != m_owners.end())
            found->second = change.new_owner;
        // Taken out before any runs: each watch fires once, and a callback
        // may reach this client again.
        std::vector<std::function<void()>> fired;
        for (auto w = m_watches.begin(); w != m_watches.end();) {
            if (w->name != change.name || w->owner == change.new_owner) {
                ++w;
                continue;
            }
            fired.push_back(std::move(w->lost));
            w = m_watches.erase(w);
        }
        for (const auto& lost : fired) {
            try {
                lost();
            } catch (...) {
            }
        }
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const char* path = dbus_message_get_path(message);
    const char* interface = dbus_message_get_interface(message);
    const char* member = dbus_message_get_member(message);
    if (path == nullptr || interface == nullptr || member == nullptr)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const auto* context = get_context(path, interface, member);
    if (context == nullptr || !from_expected_sender(*context, message))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    return (*context)(m_protocol);
}
