/*
 * Builds the process's one daemon and serves it, keeping the pid file only while it does. daemon()
 * builds it, accepts stop requests and writes the pid file; serve() initializes it, watches the
 * stop-request descriptor, and runs start() until a stop, then maps a lost bus to status 1.
 */
#include "run.h"

#include <glib-unix.h>

#include <exception>

#include "daemon.h"
#include "foundation/logger.h"
#include "process.h"

std::shared_ptr<Daemon> daemon_ptr;

namespace nrvctld {

namespace {

// A SIGTERM recorded by its handler, stopping the daemon on the loop's
// thread; one that came during start-up waits in the pipe until the loop
// runs.
gboolean on_stop_request(gint, GIOCondition, gpointer)
{
    try {
        if (take_stop_requests() && daemon_ptr)
            daemon_ptr->stop();
    } catch (const std::exception& e) {
        nrvl::Logger::critical("Unable to stop the daemon: %s", e.what());
    } catch (...) {
        nrvl::Logger::critical("Unable to stop the daemon: %s", "unknown exception");
    }
    // The watch stays until serve removes it after start() returns.
    return G_SOURCE_CONTINUE;
}

int serve()
{
    if (!daemon_ptr->initialize())
        return 1;
    const int fd = stop_request_fd();
    // A negative descriptor gets no watch; 0 then marks none, since GLib never gives a source the
    // id 0.
    const guint watch = fd >= 0 ? g_unix_fd_add(fd, G_IO_IN, on_stop_request, nullptr) : 0;
    daemon_ptr->start();
    if (watch != 0)
        g_source_remove(watch);
    if (daemon_ptr->lost_bus()) {
        daemon_ptr->after_lost_bus();
        return 1;
    }
    return 0;
}

}  // namespace

int daemon()
{
    try {
        daemon_ptr = std::make_shared<Daemon>();
    } catch (...) {
        return 1;
    }
    accept_stop_requests();
    update_pid();
    int status = 1;
    try {
        status = serve();
    } catch (const std::exception& e) {
        nrvl::Logger::critical("The daemon failed: %s", e.what());
    } catch (...) {
        nrvl::Logger::critical("The daemon failed: %s", "unknown exception");
    }
    // Any exception from serve is caught above, so this removal runs on every path out.
    remove_pid();
    return status;
}

}  // namespace nrvctld
