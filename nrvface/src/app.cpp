// The connector's life: start-up in a fixed order with an exit code per
// failure, the main loop serving the panel, and a stop that tells the proxy
// the connector is gone and then ends the administrator's whole session.
//
// Ending the session is the connector's to do only once it knows the session
// is an administrator's: a user's session ended that way would lose its
// mounted disk. Any other session it opened gets only its own Stop.
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "client/dbus_client.h"
#include "client/printing.h"
#include "client/program.h"
#include "client/session_iface.h"
#include "client/session_manager.h"
#include "crypto/init_vector.h"
#include "endpoints.h"
#include "foundation/defer.h"
#include "foundation/i18n.h"
#include "nrvface.h"
#include "nrvface_http/envelope.h"
#include "nrvface_http/http_server.h"
#include "nrvface_http/response_builder.h"
#include "session/bus_names.h"
#include "session/network_error.h"

namespace nrvface {

namespace {

using foundation::tr;
namespace in = dbus_iface::session;

constexpr const char* application_id = "nrvface";

// Set once, from the main thread, before the signal handlers may call it.
std::function<void()> do_stop;
// Whether do_stop is set: the one thing the signal handler reads.
std::atomic<bool> stop_ready{false};
// SIGQUIT has no GLib signal source: its handler writes here and the main
// loop reads the other end.
int quit_pipe[2] = {-1, -1};

void early_handler(int)
{
    if (!stop_ready.load())
        ::_exit(0);
    if (quit_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(quit_pipe[1], &byte, 1);
    }
}

gboolean on_signal(gpointer)
{
    if (do_stop)
        do_stop();
    return G_SOURCE_CONTINUE;
}

gboolean on_quit_pipe(gint fd, GIOCondition, gpointer)
{
    char bytes[16];
    while (::read(fd, bytes, sizeof(bytes)) > 0) {
    }
    if (do_stop)
        do_stop();
    return G_SOURCE_CONTINUE;
}

void report(bool quiet, retcode code, const std::error_code& ec)
{
    if (quiet)
        return;
    if (ec)
        print_error(retcode_to_string(code), ec.message());
    else
        print_error(retcode_to_string(code));
}

std::vector<std::string> allowed_origins(const ConfigContext& config)
{
    if (config.panel_port < 0)
        return {};
    std::vector<std::string> out;
    const std::string port = ":" + std::to_string(config.panel_port);
    for (const std::string& host : {config.listen_ip, std::string("localhost"), std::string("127.0.0.1")})
        out.push_back("http://" + host + port);
    return out;
}

std::vector<std::string> allowed_hosts(const ConfigContext& config)
{
    return {config.listen_ip, "localhost", "127.0.0.1", "[::1]"};
}

std::string root_reply()
{
    return response_builder()
        .code(response_builder::response_code::ok)
        .server()
        .connection(response_builder::connection_type::close)
        .get_response();
}

}  // namespace

void make_do_stop_func(HttpServer& server, GMainLoop* loop)
{
    do_stop = [&server, loop] {
        g_main_loop_quit(loop);
        server.stop();
    };
    stop_ready.store(true);
}

void set_signal_handlers()
{
    struct sigaction action {};
    action.sa_handler = early_handler;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT})
        ::sigaction(sig, &action, nullptr);
}

void set_loop_signal_handlers()
{
    for (const int sig : {SIGHUP, SIGTERM, SIGINT})
        g_unix_signal_add(sig, on_signal, nullptr);
    if (::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) == 0)
        g_unix_fd_add(quit_pipe[0], G_IO_IN, on_quit_pipe, nullptr);
}

int run(int argc, char* argv[])
{
    set_signal_handlers();
    AppContext app;
    app.quiet = is_spawned();
    const int parsed = parse_args(argc, argv, app);
    if (parsed >= 0)
        return parsed;

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    const auto free_loop = foundation::make_deferred(g_main_loop_unref, loop);
    // The server is made once the configuration names its address; the
    // manager's signals reach it only from the main loop, which runs later.
    std::unique_ptr<HttpServer> server;

    SessionManager manager;
    GError* error = nullptr;
    const auto fail_manager = [&](const char* what) {
        if (!app.quiet)
            print_error(tr(what), error != nullptr ? error->message : "");
        g_clear_error(&error);
        return static_cast<int>(retcode::other);
    };
    if (!manager.connect(G_BUS_TYPE_SESSION, &error))
        return fail_manager("Unable to connect to session manager");
    manager.set_callback(SessionManager::QueryEndSession, SessionManager::answering_callback([&server](std::uint32_t) {
                             if (server)
                                 server->stop_handling_new_connections(true);
                             return std::pair<bool, std::string>(true, "");
                         }));
    manager.set_callback(SessionManager::CancelEndSession, SessionManager::notifying_callback([&server] {
                             if (server)
                                 server->stop_handling_new_connections(false);
                         }));
    manager.set_callback(SessionManager::Stop, SessionManager::notifying_callback([&server, loop] {
                             g_main_loop_quit(loop);
                             if (server)
                                 server->stop();
                         }));
    if (!manager.register_client(application_id, &error))
        return fail_manager("Unable to register the application");

    ConfigContext config;
    if (!check_config(app, config))
        return static_cast<int>(retcode::invalid_config);

    std::error_code ec;
    if (!check_path_or_create(config.container_path, ec)) {
        report(app.quiet, retcode::other, ec);
        return static_cast<int>(retcode::other);
    }

    server = std::make_unique<HttpServer>(http::request_guard(allowed_origins(config), allowed_hosts(config)));
    if (!server->setup(config.listen, app.port, &error)) {
        if (!app.quiet)
            print_error(tr("Unable to setup the server"), error != nullptr ? error->message : "");
        g_clear_error(&error);
        return static_cast<int>(retcode::other);
    }

    DbusClient client(misc::get_client_bus_name());
    if (!setup_client(client, app.quiet, ec)) {
        report(app.quiet, retcode::other, ec);
        return static_cast<int>(retcode::other);
    }

    bool admin = false;
    const auto closing = foundation::make_deferred([&client, &admin] {
        std::error_code ignored;
        if (client.protocol().is_session_established()) {
            if (admin)
                client.protocol().network().set_interface(in::control::close());
            else
                client.protocol().network().set_interface(in::session::close());
            client.protocol().close(false, ignored);
        }
        if (client.is_connected())
            client.disconnect();
    });

    if (!open_session(client.protocol(), app, ec)) {
        if (ec == network_error::not_processed) {
            if (!app.quiet)
                print_error(retcode_to_string(retcode::timed_out));
            return static_cast<int>(retcode::timed_out);
        }
        report(app.quiet, retcode::other, ec);
        return static_cast<int>(retcode::other);
    }

    admin = is_admin_session(client.protocol(), ec);
    if (ec) {
        report(app.quiet, retcode::other, ec);
        return static_cast<int>(retcode::other);
    }
    if (!admin) {
        if (!app.quiet)
            print_error(retcode_to_string(retcode::access_denied));
        return static_cast<int>(retcode::access_denied);
    }

    if (!update_proxy_info(client.protocol(), app, config, ec)) {
        report(app.quiet, retcode::other, ec);
        return static_cast<int>(retcode::other);
    }

    endpoint_context context;
    context.client = &client;
    context.container_path = config.container_path;
    context.virtual_disk_path = config.virtual_disk_path;
    context.config_pairs = config.pairs;
    context.factory.initialize(util::get_init_vector());

    server->set_default_handler([](const std::string&) { return http::not_found_reply(); });
    server->register_handler(http::method::get, "/", [](const std::string&) { return root_reply(); });
    HttpServer& serving = *server;
    server->register_handler(http::method::get, "/close", [&serving](const std::string&) {
        // The loop quits once the answer is out: the proxy waits for it.
        serving.after_reply([] {
            if (do_stop)
                do_stop();
        });
        return app::response::make_response(app::response::code::success);
    });
    register_endpoints(*server, context);

    make_do_stop_func(*server, loop);
    set_loop_signal_handlers();
    server->start();

    if (app.web && !spawn_webserver(app, config, ec) && !app.quiet)
        print_error(retcode_to_string(retcode::spawn_error), ec.message());

    if (!app.quiet) {
        std::printf("%s%d\n", tr("Server run on port: "), app.port);
        std::fflush(stdout);
    }

    g_main_loop_run(loop);

    GError* ignored_error = nullptr;
    manager.unregister_client(&ignored_error);
    g_clear_error(&ignored_error);
    manager.disconnect();

    app.port = -1;
    std::error_code ignored;
    update_proxy_info(client.protocol(), app, config, ignored);
    // do_stop stays set: a signal from here on finds the loop already left
    // and must not end the process before the proxy has heard the close.
    return static_cast<int>(retcode::success);
}

}  // namespace nrvface
