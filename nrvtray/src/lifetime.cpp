// The tray's run from its own session with the proxy to its end.
//
// The session: Start is tried up to ten times, six seconds apart, while
// nobody serves the proxy's name (an opener just started takes its name a
// little after it detaches); then the session must be a user's, free of
// another tray (asked only of a session that was already secured: one the
// tray has just opened has no other tray), and the vacancy is claimed with
// SetVacant 0. A failure after Start sends Stop, unanswered, and leaves the
// user's session as it was.
//
// The end: whatever ends the main loop (Exit, "TerminateSession", the
// session manager's Stop, SIGHUP, SIGTERM, SIGINT or SIGQUIT), the vacancy
// is given back with SetVacant 1, the session manager is left, and the
// control object's Close ends the user's whole session in the proxy. That
// Close is the tray's only once it has come up, its menu shown: a run that
// ends before (no display, a failure or a request to end during the
// set-up) gives the claim back, sends Stop for its own session with the
// proxy and leaves the user's session, and the disk mounted in it, as it
// found them.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

#include "app_context.h"
#include "client/printing.h"
#include "client/remote_call.h"
#include "client/session_iface.h"
#include "client/session_manager.h"
#include "foundation/cast.h"
#include "foundation/defer.h"
#include "foundation/i18n.h"
#include "session/bus_names.h"
#include "session/network_error.h"
#include "startup.h"
#include "tray_controller.h"

namespace nrvtray {

namespace {

using foundation::tr;
namespace in = dbus_iface::session;

constexpr int reply_timeout_ms = 60000;
constexpr int open_attempts = 10;
constexpr auto open_pause = std::chrono::seconds(6);
constexpr char application_name[] = "nrvtray";

// A request to end the loop that came before the loop ran (a signal during
// the tries of Start, a Stop during the set-up) is kept until it does.
bool quit_pending = false;

void request_quit()
{
    if (gtk_main_level() > 0)
        quit_main_loop();
    else
        quit_pending = true;
}

// SIGHUP, SIGTERM and SIGINT come through GLib's Unix signal source, which
// turns them into a dispatch on the main loop. GLib does not take SIGQUIT
// there, so its handler only writes a byte into a pipe that the loop
// watches: both are safe in a signal handler.
class signal_sources {
public:
    signal_sources()
    {
        for (const int number : {SIGHUP, SIGTERM, SIGINT})
            m_sources.push_back(g_unix_signal_add(number, &signal_sources::on_signal, nullptr));
        if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        m_sources.push_back(g_unix_fd_add(s_pipe[0], G_IO_IN, &signal_sources::on_pipe, nullptr));
        struct sigaction action {};
        action.sa_handler = &signal_sources::on_quit;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGQUIT, &action, &m_previous_quit);
        m_quit_installed = true;
    }

    ~signal_sources()
    {
        if (m_quit_installed)
            ::sigaction(SIGQUIT, &m_previous_quit, nullptr);
        for (const guint id : m_sources)
            g_source_remove(id);
        for (int& fd : s_pipe) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }

    signal_sources(const signal_sources&) = delete;
    signal_sources& operator=(const signal_sources&) = delete;

private:
    static gboolean on_signal(gpointer)
    {
        request_quit();
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_pipe(gint fd, GIOCondition, gpointer)
    {
        char drained[16];
        while (::read(fd, drained, sizeof(drained)) > 0) {
        }
        request_quit();
        return G_SOURCE_CONTINUE;
    }

    static void on_quit(int)
    {
        const int saved = errno;
        const char byte = 'q';
        if (s_pipe[1] >= 0) {
            // A full pipe already holds a request; nothing to add.
            [[maybe_unused]] const ssize_t written = ::write(s_pipe[1], &byte, 1);
        }
        errno = saved;
    }

    static inline int s_pipe[2] = {-1, -1};
    std::vector<guint> m_sources;
    struct sigaction m_previous_quit {};
    bool m_quit_installed = false;
};

// Dispatches what already waits on the main context, without blocking; a
// bounded number of rounds, so that a source that is always ready cannot
// hold the start up.
void dispatch_waiting()
{
    for (int round = 0; round < 100 && g_main_context_iteration(nullptr, FALSE); ++round) {
    }
}

// One attempt at Start. A proxy that does not serve yet ("network"
// 0x10002) is no error: the attempt failed, the next one may not.
bool open_session(DbusClient& client, std::error_code& ec)
{
    client.protocol().network().set_destination(misc::get_server_bus_name());
    if (client.connect(DBUS_BUS_SESSION, ec)) {
        client.protocol().network().set_interface(in::session::open());
        client.protocol().network().set_timeout(reply_timeout_ms);
        if (client.protocol().open(false, ec))
            return true;
    }
    if (ec == network_error::not_processed)
        ec.clear();
    if (client.is_connected())
        client.disconnect();
    return false;
}

// True once a Start succeeded; false with the code set when an attempt
// failed with an error, false without one after the last pause.
bool try_open_session(DbusClient& client, std::error_code& ec)
{
    for (int attempt = 0; attempt < open_attempts; ++attempt) {
        if (open_session(client, ec))
            return true;
        if (ec)
            return false;
        std::this_thread::sleep_for(open_pause);
    }
    return false;
}

bool get_vacant(DbusClient& client, std::error_code& ec)
{
    const remote::reply answer = remote::call(client.protocol(), in::info::get_vacant(), ec);
    return !ec && answer.status.code() == reply_status_code::true_value;
}

bool set_vacant(DbusClient& client, std::int32_t value, std::error_code& ec)
{
    const remote::reply answer = remote::call(client.protocol(), in::info::set_vacant(), cast::to_vector(value), ec);
    return !ec && answer.status.code() == reply_status_code::success;
}

void send_stop(DbusClient& client)
{
    std::error_code ignored;
    if (!client.protocol().is_session_established())
        return;
    client.protocol().network().set_interface(in::session::close());
    client.protocol().close(false, ignored);
}

// The end of a run that came up: Close of the control object, which ends
// the user's whole session in the proxy.
void close_user_session(DbusClient& client)
{
    if (!client.protocol().is_session_established())
        return;
    std::error_code ignored;
    remote::call(client.protocol(), in::control::close(), ignored);
}

// The end of a run that never came up: the proxy's state as the tray found
// it, that is, the vacancy free again and the tray's own session with the
// proxy given up; the user's session stays.
void give_claim_back(DbusClient& client)
{
    if (!client.protocol().is_session_established())
        return;
    std::error_code ignored;
    set_vacant(client, 1, ignored);
    send_stop(client);
}

void report(Retcode code, const std::error_code& ec)
{
    if (ec)
        print_error(retcode_to_string(code), ec.message());
    else
        print_message(retcode_to_string(code));
}

}  // namespace

Retcode setup_tray_session(DbusClient& client, bool secured, std::error_code& ec)
{
    if (!try_open_session(client, ec)) {
        if (!ec) {
            report(Retcode::no_access, ec);
            return Retcode::no_access;
        }
        report(Retcode::other, ec);
        return Retcode::other;
    }
    if (!client.protocol().is_session_established()) {
        report(Retcode::session_not_established, std::error_code());
        return Retcode::session_not_established;
    }
    // From here every refusal gives the session up again.
    bool stop = true;
    const auto stop_on_failure = foundation::make_deferred([&client, &stop] {
        if (stop)
            send_stop(client);
    });
    if (!app_misc::is_user_session(client, ec)) {
        report(ec ? Retcode::other : Retcode::access_denied, ec);
        return ec ? Retcode::other : Retcode::access_denied;
    }
    if (secured && !get_vacant(client, ec)) {
        report(ec ? Retcode::other : Retcode::already_launched, ec);
        return ec ? Retcode::other : Retcode::already_launched;
    }
    if (!set_vacant(client, 0, ec)) {
        report(Retcode::other, ec);
        return Retcode::other;
    }
    stop = false;
    return Retcode::success;
}

int run_application(bool secured)
{
    AppContext app;
    std::error_code ec;
    quit_pending = false;
    const signal_sources signals;

    SessionManager manager;
    GError* error = nullptr;
    if (!manager.connect(G_BUS_TYPE_SESSION, &error)) {
        g_clear_error(&error);
        print_message(tr("Unable to connect to session manager"));
        return static_cast<int>(Retcode::other);
    }
    manager.set_callback(SessionManager::Stop, SessionManager::notifying_callback([] { request_quit(); }));
    if (!manager.register_client(application_name, &error)) {
        g_clear_error(&error);
        print_message(tr("Unable to register the application"));
        return static_cast<int>(Retcode::other);
    }

    session_context& session = *app.session.get();
    session.secured = secured ? 1 : 0;
    session.client = std::make_shared<DbusClient>(misc::get_client_bus_name());
    const std::shared_ptr<DbusClient> client = session.client;
    const Retcode code = setup_tray_session(*client, secured, ec);
    if (code != Retcode::success)
        return static_cast<int>(code);

    // Every way out from here ends the tray's claim; the user's session
    // ends with it only once the tray has come up. This may run while an
    // exception leaves: nothing may escape it.
    bool came_up = false;
    const auto end_run = foundation::make_deferred([client, &came_up] {
        try {
            if (came_up)
                close_user_session(*client);
            else
                give_claim_back(*client);
            if (client->is_connected())
                client->disconnect();
        } catch (...) {
        }
    });

    if (!gtk_init_check(nullptr, nullptr)) {
        print_error(retcode_to_string(Retcode::other), tr("cannot open the display"));
        return static_cast<int>(Retcode::other);
    }
    // A signal or the session manager's Stop that came during the set-up
    // (the tries of Start last up to a minute) waits on the main context
    // until it is dispatched: heard now, it ends the run before anything
    // is shown.
    dispatch_waiting();
    if (quit_pending)
        return static_cast<int>(Retcode::success);
    // The menu, the notifier, the disk's state when the session is
    // secured, the proxy's signals, then "Tray application is started".
    start_controller(app);
    came_up = true;
    if (!quit_pending)
        gtk_main();

    std::error_code ignored;
    set_vacant(*client, 1, ignored);
    manager.unregister_client(nullptr);
    manager.disconnect();
    return static_cast<int>(Retcode::success);
}

}  // namespace nrvtray
