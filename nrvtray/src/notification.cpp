#include "notification.h"

#include "foundation/i18n.h"
#include "foundation/nrvpath.h"

namespace nrvtray {

namespace {

constexpr char application_id[] = "ru.corvane.nrvtray";

// Bounded: a bus that stops reading must not hold a closing process forever.
constexpr int flush_limit_ms = 5000;

// Shared by the flush's callback and the waiter: whichever of them is last
// frees it. A flush still pending when the wait times out never completes
// (its context is no longer run), and its half stays allocated.
struct flush_wait {
    bool done = false;
    int holders = 2;
};

void let_go(flush_wait* wait)
{
    if (--wait->holders == 0)
        delete wait;
}

void flushed(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* wait = static_cast<flush_wait*>(data);
    g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, nullptr);
    wait->done = true;
    let_go(wait);
}

gboolean flush_timed_out(gpointer data)
{
    static_cast<flush_wait*>(data)->done = true;
    return G_SOURCE_REMOVE;
}

}  // namespace

std::string message_to_string(tray_message message)
{
    switch (message) {
    case tray_message::mounted:
        return foundation::tr("Virtual disk is mounted successfully");
    case tray_message::not_mounted:
        return foundation::tr("Virtual disk isn't mounted");
    case tray_message::unmounted:
        return foundation::tr("Virtual disk is unmounted successfully");
    case tray_message::not_unmounted:
        return foundation::tr("Virtual disk isn't unmounted");
    case tray_message::started:
        return foundation::tr("Tray application is started");
    case tray_message::unable_open_dir:
        return foundation::tr("Unable to open mounted directory");
    case tray_message::unable_get_status:
        return foundation::tr("Unable to get disk status");
    }
    return foundation::tr("Unknown message");
}

Notification::~Notification()
{
    flush();
    release();
}

void Notification::release() noexcept
{
    if (m_icon != nullptr)
        g_object_unref(m_icon);
    if (m_file != nullptr)
        g_object_unref(m_file);
    if (m_notification != nullptr)
        g_object_unref(m_notification);
    if (m_application != nullptr)
        g_object_unref(m_application);
    m_icon = nullptr;
    m_file = nullptr;
    m_notification = nullptr;
    m_application = nullptr;
}

Notification& Notification::create(const char* id, GApplicationFlags flags)
{
    flush();
    release();
    m_application = g_application_new(id, flags);
    // A notifier without a bus sends nothing (send checks), and that is all
    // a failed registration changes.
    g_application_register(m_application, nullptr, nullptr);
    m_notification = g_notification_new("Norvale notification");
    g_notification_set_default_action(m_notification, "app.order-takeout");
    return *this;
}

Notification& Notification::set_title(const char* text)
{
    if (m_notification != nullptr)
        g_notification_set_title(m_notification, text);
    return *this;
}

Notification& Notification::set_icon(const char* path)
{
    if (m_notification == nullptr)
        return *this;
    if (m_icon != nullptr)
        g_object_unref(m_icon);
    if (m_file != nullptr)
        g_object_unref(m_file);
    m_file = g_file_new_for_path(path);
    m_icon = g_file_icon_new(m_file);
    g_notification_set_icon(m_notification, m_icon);
    return *this;
}

Notification& Notification::send(const char* text)
{
    if (m_application == nullptr || m_notification == nullptr)
        return *this;
    // GLib refuses, with a critical warning, to send for an application that
    // is not registered or is only the remote of another instance.
    if (!g_application_get_is_registered(m_application) || g_application_get_is_remote(m_application))
        return *this;
    g_notification_set_body(m_notification, text);
    g_application_send_notification(m_application, nullptr, m_notification);
    return *this;
}

Notification& Notification::flush()
{
    if (m_application == nullptr || !g_application_get_is_registered(m_application))
        return *this;
    GDBusConnection* connection = g_application_get_dbus_connection(m_application);
    if (connection == nullptr || g_dbus_connection_is_closed(connection))
        return *this;
    // The flush is run on a private context, so the caller's loop (the tray
    // ends with its own) dispatches nothing meanwhile.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto* wait = new flush_wait;
    g_dbus_connection_flush(connection, nullptr, flushed, wait);
    GSource* timer = g_timeout_source_new(flush_limit_ms);
    g_source_set_callback(timer, flush_timed_out, wait, nullptr);
    g_source_attach(timer, context);
    while (!wait->done)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    let_go(wait);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return *this;
}

void setup_notify(Notification& notification, GApplicationFlags flags)
{
    notification.create(application_id, flags).set_title("Norvale").set_icon(nrvpath::tray::app_logo);
}

void send_notification(const char* text)
{
    Notification notification;
    setup_notify(notification, G_APPLICATION_NON_UNIQUE);
    notification.send(text);
}

}  // namespace nrvtray
