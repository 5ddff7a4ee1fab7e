// The proxy's life: set-up (the signal handlers and the journal, then the
// desktop session manager, the server on the session bus and the daemon's
// Shutdown, last the word to the waiting opener that the session is
// served), serving on the main loop, and one orderly stop however it is
// asked for.
//
// Stop requests come from four places: POSIX signals, the parent watch,
// handlers on the main loop (Close, Deinit, the session manager's Stop, the
// daemon's "Shutdown", the daemon leaving the bus without it) and the loss
// of either bus. A signal handler writes
// one byte into a self-pipe that the main loop watches; the others run on
// the main loop already. Every one of them only quits
// the loop. The stop sequence itself (the session manager, the connector,
// the session-bus connection) runs once, on the main thread, after the loop
// has returned; the opener then sends the daemon the system Close.
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "client/session_manager.h"
#include "connector_handler.h"
#include "foundation/logger.h"
#include "opening.h"
#include "proxy.h"
#include "proxy_routes.h"
#include "session/bus_names.h"
#include "session/dbus_server.h"
#include "session/system_iface.h"
#include "user_disk_handler.h"

namespace nrvopen {

namespace {

constexpr const char* application_id = "nrvopen";
constexpr int parent_watch_period_ms = 2000;

int stop_pipe[2] = {-1, -1};

// Only write, which is async-signal-safe; a full pipe already holds a
// request.
void on_stop_signal(int, siginfo_t*, void*)
{
    if (stop_pipe[1] < 0)
        return;
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
    errno = saved;
}

bool install_signal_handlers()
{
    if (stop_pipe[0] < 0 && ::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        stop_pipe[0] = stop_pipe[1] = -1;
        return false;
    }
    struct sigaction action {};
    action.sa_sigaction = on_stop_signal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT})
        ::sigaction(sig, &action, nullptr);
    // A caller or a connector that went away must not end the process
    // before the daemon has had its Close.
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

void drain_stop_pipe()
{
    char buffer[64];
    ssize_t n;
    while ((n = ::read(stop_pipe[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
    }
}

// Only ESRCH means the starting process is gone; a parent of another user
// (a root launcher) answers EPERM and is still there.
bool parent_gone(pid_t parent)
{
    return parent > 0 && ::kill(parent, 0) != 0 && errno == ESRCH;
}

class proxy {
public:
    proxy(SessionContext& session, bool admin, int ready_fd) : m_session(session), m_admin(admin), m_ready(ready_fd) {}
    ~proxy() { close_ready(); }
    proxy(const proxy&) = delete;
    proxy& operator=(const proxy&) = delete;

    int run();

private:
    // On the main loop: quits it; the stop sequence follows its return.
    void stop();
    bool set_up_server();
    void subscribe_shutdown();
    void watch_daemon();
    void store_objects();
    bool report_ready();
    void close_ready();
    void stop_sequence();

    static gboolean on_stop_pipe(gint, GIOCondition, gpointer self);
    static gboolean on_parent_check(gpointer self);

    SessionContext& m_session;
    bool m_admin;
    int m_ready;
    DbusServer m_server;
    SessionManager m_manager;
    bool m_stop_requested = false;
    // The daemon that held the session has left the bus.
    bool m_daemon_gone = false;
};

void proxy::stop()
{
    m_stop_requested = true;
    m_server.quit();
}

gboolean proxy::on_parent_check(gpointer self)
{
    auto* server = static_cast<proxy*>(self);
    if (parent_gone(static_cast<pid_t>(server->m_session.process.parent_pid)))
        server->stop();
    return G_SOURCE_CONTINUE;
}

gboolean proxy::on_stop_pipe(gint, GIOCondition, gpointer self)
{
    drain_stop_pipe();
    static_cast<proxy*>(self)->stop();
    return G_SOURCE_CONTINUE;
}

bool proxy::set_up_server()
{
    nrvl::Logger::info("%s", "Setting up the proxy server");
    std::error_code ec;
    m_server.set_name(misc::get_server_bus_name(m_session.credential.login));
    if (!m_server.connect(DBUS_BUS_SESSION, ec)) {
        nrvl::Logger::critical("Unable to connect to the session bus: %s", ec.message());
        return false;
    }
    nrvl::Logger::info("%s", "Proxy server successfully connected to the session bus");
    m_server.create_loop();
    if (!routes::add(m_server, m_admin, ec)) {
        nrvl::Logger::critical("Unable to setup the proxy server: %s", ec.message());
        return false;
    }
    if (!m_admin) {
        m_server.on_departure([this](const std::string& name) { user_disk_handler::caller_left(m_session, name); });
    }
    m_server.setup_connection();
    nrvl::Logger::info("%s", "Proxy connection successfully set up");
    return true;
}

void proxy::subscribe_shutdown()
{
    DbusClient& client = *m_session.client;
    // A lost system bus stops the proxy like any other trigger; the Close
    // that follows can then only fail, and is logged.
    client.on_disconnect([this] { stop(); });
    std::error_code ec;
    // Only the daemon that answered our opening may end the session: a
    // "Shutdown" from any other sender, forged by another account, is
    // ignored.
    const bool subscribed = !m_session.daemon_name.empty() && client.signal_subscribe(
                                                                  dbus_iface::signal::shutdown(),
                                                                  [this](transfer_client&) {
                                                                      stop();
                                                                      return DBUS_HANDLER_RESULT_HANDLED;
                                                                  },
                                                                  m_session.daemon_name, ec);
    if (!subscribed)
        nrvl::Logger::warning("Unable to subscribe to the \"subscribe\" signal: %s", ec.message());
}

void proxy::watch_daemon()
{
    // A daemon killed or crashed sends no "Shutdown", and one restarted in
    // its place knows nothing of this session: the session ended with the
    // connection that answered the opening, whose keys went with it.
    if (m_session.daemon_name.empty())
        return;
    std::error_code ec;
    const bool watching = m_session.client->watch_owner(
        dbus::bus::server, m_session.daemon_name,
        [this] {
            // After its "Shutdown" the stop is under way already, and the
            // Close goes as for any stop (the same dispatch may bring both).
            if (!m_stop_requested)
                m_daemon_gone = true;
            stop();
        },
        ec);
    if (!watching)
        nrvl::Logger::warning("Unable to watch the service: %s", ec.message());
}

void proxy::store_objects()
{
    nrvl::StoreManager& store = m_server.manager();
    if (!m_admin)
        store.add(named::env, m_session);
    store.add(named::stop, std::make_shared<named::stop_callback>([this] { stop(); }));
    store.add(named::client, m_session.client);
    store.add(named::proxy_type, m_session.credential.type);
    if (m_admin)
        store.add(named::connector, m_session.connector);
}

bool proxy::report_ready()
{
    if (m_ready < 0)
        return true;
    const char byte = 1;
    ssize_t n;
    do {
        n = ::write(m_ready, &byte, 1);
    } while (n < 0 && errno == EINTR);
    close_ready();
    return n == 1;
}

void proxy::close_ready()
{
    if (m_ready >= 0) {
        ::close(m_ready);
        m_ready = -1;
    }
}

void proxy::stop_sequence()
{
    nrvl::Logger::info("%s", "Stopping the proxy server");
    GError* error = nullptr;
    if (!m_manager.unregister_client(&error))
        nrvl::Logger::warning("Unable to unregister the proxy server: %s", error != nullptr ? error->message : "");
    g_clear_error(&error);
    m_manager.disconnect();
    if (m_admin)
        connector_handler::try_terminate_connector(m_session.connector);
    // Released here, on the main thread, where no dispatch still uses it.
    m_server.stop();
    if (m_daemon_gone) {
        // Nobody holds the session any more; a Close would only reach a
        // daemon that never knew it.
        nrvl::Logger::warning("%s", "The service has gone: the session is over");
        m_session.client->protocol().reset();
    }
    // The daemon unmounts the user's disk on this Close: it goes now,
    // before the parent watch has finished its last period (the opener's
    // own close then finds nothing left to do).
    close_system_session(*m_session.client, true);
}

int proxy::run()
{
    install_signal_handlers();
    nrvl::Logger::init("nrvopen");
    nrvl::Logger::set_journald();

    GError* error = nullptr;
    if (!m_manager.connect(G_BUS_TYPE_SESSION, &error)) {
        nrvl::Logger::critical("Unable to connect to the session manager: %s", error != nullptr ? error->message : "");
        g_clear_error(&error);
        return 1;
    }
    m_manager.set_callback(SessionManager::Stop, SessionManager::notifying_callback([this] { stop(); }));
    if (!m_manager.register_client(application_id, &error)) {
        nrvl::Logger::critical("Unable to register the proxy server: %s", error != nullptr ? error->message : "");
        g_clear_error(&error);
        return 1;
    }
    if (!set_up_server()) {
        nrvl::Logger::warning("%s", "Proxy server setup failed");
        GError* ignored = nullptr;
        m_manager.unregister_client(&ignored);
        g_clear_error(&ignored);
        return 1;
    }
    subscribe_shutdown();
    watch_daemon();
    if (!m_admin)
        nrvl::Logger::info("%s", "Successful proxy server setup");
    store_objects();

    if (!report_ready()) {
        // Nobody waits for this session any more: it ends in order.
        nrvl::Logger::warning("%s", "Unable to report that the proxy server is ready");
        stop_sequence();
        return 1;
    }

    // The parent watch runs on the main loop: a worker thread's timer would
    // let its pending period run out at the stop, holding the process for
    // up to one more period after the daemon's Close. A check that comes
    // while a forwarded request blocks the loop waits for it, as a stop
    // request from a worker would.
    const guint parent_watch = g_timeout_add(parent_watch_period_ms, on_parent_check, this);
    const guint watch = stop_pipe[0] >= 0 ? g_unix_fd_add(stop_pipe[0], G_IO_IN, on_stop_pipe, this) : 0;
    nrvl::Logger::info("%s", "Starting the proxy server");
    if (!m_stop_requested)
        m_server.start();
    if (watch != 0)
        g_source_remove(watch);
    g_source_remove(parent_watch);
    stop_sequence();
    return 0;
}

int run_proxy(SessionContext& session, bool admin, int ready_fd)
{
    try {
        proxy server(session, admin, ready_fd);
        return server.run();
    } catch (const std::exception& e) {
        nrvl::Logger::critical("The proxy server failed: %s", e.what());
    } catch (...) {
        nrvl::Logger::critical("The proxy server failed: %s", "unknown exception");
    }
    return 1;
}

}  // namespace

int aproxy(SessionContext& session, int ready_fd)
{
    return run_proxy(session, true, ready_fd);
}

int uproxy(SessionContext& session, int ready_fd)
{
    return run_proxy(session, false, ready_fd);
}

}  // namespace nrvopen
