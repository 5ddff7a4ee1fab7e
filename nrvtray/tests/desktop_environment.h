#pragma once
#include <gtk/gtk.h>

#include <memory>

#include "support/desktop.h"
#include "support/notification_standin.h"
#include "support/private_bus.h"

namespace nrvtest {

// What every case of the tray's bus tests runs on, made once per test
// process (GTK opens one display, GLib one session connection): a private
// session bus with the notification stand-in, and the desktop with GTK
// initialised on it.
struct tray_desktop {
    std::unique_ptr<private_bus> session;
    std::unique_ptr<notification_standin> notifications;
    std::unique_ptr<desktop> screen;
};

tray_desktop& the_desktop();

// Iterates the default main context, and lets the X server catch up, until
// done() or timeout_ms; true when done.
template <typename Done>
bool pump_until(Done done, int timeout_ms = 15000)
{
    const gint64 end = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    for (;;) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        gdk_display_sync(gdk_display_get_default());
        if (done())
            return true;
        if (g_get_monotonic_time() >= end)
            return false;
        g_usleep(10000);
    }
}

// Runs the loop for a while whatever happens: time for a fault to show.
inline void pump_for(int ms)
{
    pump_until([] { return false; }, ms);
}

}  // namespace nrvtest
