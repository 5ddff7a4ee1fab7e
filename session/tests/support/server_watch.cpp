/*
 * Runs start() under a GLib timeout that stops the server; true means start() returned before the
 * timeout fired.
 */
#include "support/server_watch.h"

#include <glib.h>

namespace nrvtest {

bool start_returns_by_itself(DbusServer& server, std::chrono::milliseconds limit)
{
    struct watch {
        DbusServer* server;
        bool fired = false;
    } w{&server};
    const guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer p) {
            auto* w = static_cast<watch*>(p);
            w->fired = true;
            w->server->stop();
            return G_SOURCE_REMOVE;
        },
        &w);
    server.start();
    // An unfired timer is removed here, since it points at this stack's watch.
    if (!w.fired)
        g_source_remove(timer);
    return !w.fired;
}

}  // namespace nrvtest
