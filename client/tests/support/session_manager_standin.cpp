#include "support/session_manager_standin.h"

#include <stdexcept>
#include <string>

#include "support/private_bus.h"

#ifndef NRV_SM_STANDIN
#error "NRV_SM_STANDIN must name the session manager stand-in's script"
#endif

namespace nrvtest {

namespace {

// The control interface uses this one string both as its bus name and as its interface name.
constexpr const char* control_name = "org.nrvtest.SessionManagerControl";
constexpr const char* control_path = "/org/nrvtest/SessionManagerControl";

// Hands each row of a list reply "(a(...))" to `read`, then frees the reply.
template <typename Read>
void each_row(GVariant* reply, const Read& read)
{
    // The reply is a one-element tuple; child 0 is the array of rows.
    GVariant* rows = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, rows);
    // Each row comes as a new reference, and null follows the last row, so every row is released
    // after read has seen it.
    while (GVariant* row = g_variant_iter_next_value(&iter)) {
        read(row);
        g_variant_unref(row);
    }
    g_variant_unref(rows);
    // The reply is released here, so callers pass control()'s result straight in and keep no
    // pointer to it.
    g_variant_unref(reply);
}

}  // namespace

session_manager_standin::session_manager_standin(const private_bus& bus, uid_t uid, gid_t gid)
    : m_process(bus, NRV_SM_STANDIN, "the session manager stand-in", uid, gid)
{}

session_manager_standin::~session_manager_standin() = default;

GVariant* session_manager_standin::control(const char* method, GVariant* args, const char* reply_type)
{
    GError* error = nullptr;
    // GDBus checks the reply against reply_type, so a reply of another signature comes back as an
    // error; the time-out is 10 s.
    GVariant* reply =
        g_dbus_connection_call_sync(m_process.control(), control_name, control_path, control_name, method, args,
                                    G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
        const std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error(std::string("stand-in ") + method + ": " + why);
    }
    return reply;
}

unsigned session_manager_standin::emit(const std::string& signal, const std::string& client_path, std::uint32_t flags)
{
    GVariant* reply = control("EmitSignal", g_variant_new("(ssu)", signal.c_str(), client_path.c_str(), flags), "(u)");
    guint32 reached = 0;
    g_variant_get(reply, "(u)", &reached);
    g_variant_unref(reply);
    return reached;
}

std::vector<session_manager_standin::client> session_manager_standin::clients()
{
    std::vector<client> rows;
    each_row(control("ListClients", nullptr, "(a(sos))"), [&](GVariant* row) {
        const gchar* app_id = nullptr;
        const gchar* path = nullptr;
        const gchar* sender = nullptr;
        // The &s and &o formats borrow strings from row, so they are copied into std::string
        // before row is released.
        g_variant_get(row, "(&s&o&s)", &app_id, &path, &sender);
        rows.push_back({app_id, path, sender});
    });
    return rows;
}

std::vector<session_manager_standin::response> session_manager_standin::responses()
{
    std::vector<response> rows;
    each_row(control("ListResponses", nullptr, "(a(osbs))"), [&](GVariant* row) {
        const gchar* path = nullptr;
        const gchar* sender = nullptr;
        gboolean agree = FALSE;
        const gchar* reason = nullptr;
        g_variant_get(row, "(&o&sb&s)", &path, &sender, &agree, &reason);
        rows.push_back({path, sender, agree != FALSE, reason});
    });
    return rows;
}

void session_manager_standin::fail_next_proxy()
{
    g_variant_unref(control("FailNextProxy", nullptr, "()"));
}

bool session_manager_standin::wait_for_responses(std::size_t count, int timeout_ms)
{
    // Each check makes a fresh ListResponses call, so a response that arrives while the loop pumps
    // is counted on the next round.
    return pump_until([&] { return responses().size() >= count; }, timeout_ms);
}

void session_manager_standin::pump_once()
{
    // Whatever is ready, then a short pause before the caller looks again.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // 5 ms; the iteration above does not block and returns at once when nothing is ready, so
    // without this pause the wait would spin on control calls.
    g_usleep(5000);
}

}  // namespace nrvtest
