// The endpoints served as the connector serves them, for the whole-system
// tests: a plain session with the caller's proxy, the server on the main
// loop on 127.0.0.1 and the given port, every reading and changing
// endpoint, and one more, GET "/reply_time", that tells the session's
// current reply time (the client's own, as the handlers left it).
//
//   nrvface_endpoint_server PORT CONTAINER_DIR DISK_DIR
//
// Prints "ready" once it accepts; SIGTERM ends it. Exit 3 without a proxy,
// 7 on any other failure to start.
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/proxy_session.h"
#include "crypto/init_vector.h"
#include "endpoints.h"
#include "foundation/config_manager.h"
#include "foundation/nrvpath.h"
#include "nrvface_http/envelope.h"

namespace {

gboolean quit(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT CONTAINER_DIR DISK_DIR\n", argv[0]);
        return 1;
    }
    const int port = std::atoi(argv[1]);

    proxy_session session;
    std::error_code ec;
    switch (session.open(ec)) {
    case proxy_session::outcome::open:
        break;
    case proxy_session::outcome::no_proxy:
        std::fprintf(stderr, "no proxy\n");
        return 3;
    case proxy_session::outcome::failed:
        std::fprintf(stderr, "session: %s\n", ec.message().c_str());
        return 7;
    }

    nrvface::endpoint_context context;
    context.client = &session.client();
    context.container_path = argv[2];
    context.virtual_disk_path = argv[3];
    config_manager config(nrvpath::config_file);
    if (config.read_all(ec))
        context.config_pairs = config.collect();
    if (!context.factory.initialize(util::get_init_vector()) || !context.factory.check()) {
        std::fprintf(stderr, "crypto factory\n");
        return 7;
    }

    HttpServer server(http::request_guard({"http://127.0.0.1:8080"}, {"127.0.0.1", "localhost", "[::1]"}));
    GError* error = nullptr;
    if (!server.setup({"127.0.0.1"}, port, &error)) {
        std::fprintf(stderr, "setup: %s\n", error != nullptr ? error->message : "?");
        g_clear_error(&error);
        return 7;
    }
    nrvface::register_endpoints(server, context);
    server.register_handler(http::method::get, "/reply_time", [&session](const std::string&) {
        JSONBuilder data;
        data.begin().add("replyTime", static_cast<int32_t>(session.protocol().network().get_timeout())).end();
        return app::response::make_response(data);
    });

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, quit, loop);
    server.start();
    std::printf("ready\n");
    std::fflush(stdout);
    g_main_loop_run(loop);
    server.stop();
    g_main_loop_unref(loop);
    return 0;
}
