#pragma once

#include <gio/gio.h>

#include <string>

namespace nrvtray {

// What the tray tells the desktop's notification service. The numbers are
// the order of the texts, fixed so that callers and tests agree on them.
enum class tray_message : int {
    mounted = 0,
    not_mounted = 1,
    unmounted = 2,
    not_unmounted = 3,
    started = 4,
    unable_open_dir = 5,
    unable_get_status = 6,
};

// The translated text; "Unknown message" for a number outside the table.
std::string message_to_string(tray_message message);

// A desktop notification sent through GApplication and GNotification. The
// application registers on the session bus; the service is reached through
// that connection, so it is flushed before the application goes: a process
// that sends and then ends must not lose what it sent.
class Notification {
public:
    Notification() = default;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;
    // Flushes, then releases the icon, the file, the notification and the
    // application, each only when it exists.
    ~Notification();

    // A unique application (the default flags) is refused by GLib while
    // another process is primary under the same id; a notifier that must
    // speak anyway is made with G_APPLICATION_NON_UNIQUE.
    Notification& create(const char* application_id, GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS);
    Notification& set_title(const char* text);
    Notification& set_icon(const char* path);
    // Sends the text as the body; nothing happens when the application could
    // not register (no session bus) or is only a remote of another process.
    Notification& send(const char* text);
    Notification& send(const std::string& text) { return send(text.c_str()); }
    // Waits until everything sent so far has been written to the bus.
    Notification& flush();

private:
    void release() noexcept;

    GApplication* m_application = nullptr;
    GNotification* m_notification = nullptr;
    GFile* m_file = nullptr;
    GIcon* m_icon = nullptr;
};

// The tray's own notifier: application "ru.corvane.nrvtray", title
// "Norvale", the system's logo.
void setup_notify(Notification& notification, GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS);

// Sends one text from a notifier of its own, for reports made while no tray
// runs yet or from a process about to end: it is not unique, so a running
// tray under the same id does not silence it, and it is flushed before it
// goes.
void send_notification(const char* text);
inline void send_notification(const std::string& text)
{
    send_notification(text.c_str());
}

}  // namespace nrvtray
