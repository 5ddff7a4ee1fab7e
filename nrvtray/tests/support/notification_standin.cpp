/*
 * Gives a test its handle on the notification service process, which the constructor starts
 * through python_standin on the given bus. Every query is a synchronous D-Bus call on that
 * process's control connection, to a second name whose interface carries the same string.
 * notifications decodes the List reply into rows and clear empties the record. wait_for polls
 * notifications until enough have arrived or the time runs out.
 */
#include "support/notification_standin.h"

#include <stdexcept>

#include "support/private_bus.h"

#ifndef NRV_NOTIFICATION_STANDIN
#error "NRV_NOTIFICATION_STANDIN must name the notification stand-in's script"
#endif

namespace nrvtest {

namespace {

constexpr const char* control_name = "org.nrvtest.NotificationsControl";
constexpr const char* control_path = "/org/nrvtest/NotificationsControl";

}  // namespace

notification_standin::notification_standin(const private_bus& bus, uid_t uid, gid_t gid)
    : m_process(bus, NRV_NOTIFICATION_STANDIN, "the notification stand-in", uid, gid)
{}

notification_standin::~notification_standin() = default;

GVariant* notification_standin::control(const char* method, const char* reply_type)
{
    GError* error = nullptr;
    // Given the reply type, GDBus fails a reply of another signature; the call waits up to 10 s.
    // The caller owns the returned reply and must unref it.
    GVariant* reply =
        g_dbus_connection_call_sync(m_process.control(), control_name, control_path, control_name, method, nullptr,
                                    G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
        const std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error(std::string("notification stand-in ") + method + ": " + why);
    }
    return reply;
}

std::vector<notification_standin::notification> notification_standin::notifications()
{
    std::vector<notification> rows;
    GVariant* reply = control("List", "(a(ssssssasa{ss}i))");
    GVariant* list = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    while (GVariant* row = g_variant_iter_next_value(&iter)) {
        notification n;
        const gchar* text[6] = {};
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        gint32 expire = 0;
        // The &s strings point into row and are copied before row is released; the as and a{ss}
        // parts come back as new iterators, freed once drained.
        g_variant_get(row, "(&s&s&s&s&s&sasa{ss}i)", &text[0], &text[1], &text[2], &text[3], &text[4], &text[5],
                      &actions, &hints, &expire);
        n.sender = text[0];
        n.pid = text[1];
        n.app_name = text[2];
        n.app_icon = text[3];
        n.summary = text[4];
        n.body = text[5];
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action))
            n.actions.emplace_back(action);
        const gchar* key = nullptr;
        const gchar* value = nullptr;
        while (g_variant_iter_next(hints, "{&s&s}", &key, &value))
            n.hints.emplace(key, value);
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        n.expire_timeout = expire;
        rows.push_back(std::move(n));
        g_variant_unref(row);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return rows;
}

void notification_standin::clear()
{
    g_variant_unref(control("Clear", "()"));
}

std::vector<notification_standin::notification> notification_standin::wait_for(std::size_t count, int timeout_ms)
{
    // Microseconds on the monotonic clock: the default 10000 ms ends 10,000,000 µs from now.
    const gint64 end = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    for (;;) {
        std::vector<notification> seen = notifications();
        if (seen.size() >= count || g_get_monotonic_time() >= end)
            return seen;
        // Pending events of the default context are handled without blocking, so a program in this
        // process can send its notifications; the 10 ms pause keeps the polling light.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(10000);
    }
}

}  // namespace nrvtest
