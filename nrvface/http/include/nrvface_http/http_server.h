#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nrvface_http/request.h"
#include "nrvface_http/request_guard.h"

// The connector's HTTP server: one request and one reply per connection, all
// of it on the main loop that starts the server (no worker threads), so the
// handlers run strictly one after another.
//
// The road of a connection:
// 1. accepted: the peer's socket must belong to the server's own uid (the
//    kernel's socket tables say whose it is); any other, and any connection
//    beyond the cap of open ones, is closed at once, without a reply;
// 2. reading: bytes gather until the request is complete (see
//    request_reader), the peer ends its side, or the read deadline passes;
//    at the deadline whatever the socket still holds is read once more, and
//    an incomplete request is dropped without a reply;
// 3. answering: a request from a foreign origin or host, or an HTTP/1.1
//    request without "Host", gets the 400 reply,
//    any other goes to its handler by method and exact path, or to the
//    default handler; a parser or handler that throws gets the 500 reply;
// 4. writing: the whole reply, short writes continued; then whatever a
//    handler asked to run after its reply (after_reply);
// 5. draining: our side is shut, and the peer's remaining input is read and
//    dropped, up to a bound and the deadline, before the close: closing on
//    unread input would reset the connection and could destroy the reply
//    before the peer has read it.
// The received text and the body are wiped once answered.
namespace http {

using handler = std::function<std::string(const std::string& body)>;

// The handler table and the one function that turns a received request
// text into the reply text.
class handler_table {
public:
    // The first handler registered for (method, path) stays.
    void register_handler(http::method m, const std::string& path, handler h);
    // Answers whatever no handler takes; the 404 reply until set.
    void set_default_handler(handler h);

    std::string answer(const std::string& text, const request_guard& guard) const;

private:
    std::unordered_map<http::method, std::unordered_map<std::string, handler>> m_handlers;
    handler m_default;
};

// The listening addresses for a configured address: "localhost" is both
// loopback addresses, a numeric address is itself; none for a name, an
// unparsable text or a wildcard (the connector never listens on every
// interface).
std::optional<std::vector<std::string>> listen_addresses(const std::string& ip);

struct server_limits {
    // The most bytes of one request; a longer one is cut there.
    std::size_t max_request = 4096;
    // From the accept to a complete request, and again from the answer to
    // the end of the drain.
    std::chrono::milliseconds deadline{10000};
    // The most bytes read and dropped after the reply.
    std::size_t drain_bound = 1 << 20;
    // Open connections at once; further ones are closed as they come.
    std::size_t max_connections = 256;
};

}  // namespace http

// Owner of the listening socket service.
class TcpService {
public:
    TcpService() = default;
    ~TcpService();
    TcpService(const TcpService&) = delete;
    TcpService& operator=(const TcpService&) = delete;

    // Listens on every given address at port, without accepting yet. A port
    // outside 1 to 65535, an empty list or an address that is no numeric
    // one or a wildcard is refused with a G_IO_ERROR_INVALID_ARGUMENT of our
    // own before the listener sees it. Of several addresses one that the
    // machine lacks (no IPv6) is left out as long as another one is bound;
    // a port in use or not permitted fails the whole.
    bool create(const std::vector<std::string>& addresses, int port, GError** error);
    // Connects the service's "incoming" signal.
    void connect(GCallback handler, gpointer data);
    void start();
    void stop();
    GSocketService* service() const { return m_service; }

private:
    void release();

    GSocketService* m_service = nullptr;
    gulong m_handler = 0;
};

class HttpServer {
public:
    explicit HttpServer(http::request_guard guard, http::server_limits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds; accepting begins with start().
    bool setup(const std::vector<std::string>& addresses, int port, GError** error);
    void register_handler(http::method m, const std::string& path, http::handler h);
    void set_default_handler(http::handler h);

    // Accepting runs on the calling thread's default main context from here
    // on; stop() takes no new connections, and those open finish.
    void start();
    void stop();
    // The value the accept callback returns; it changes nothing else.
    void stop_handling_new_connections(bool value);

    // From a handler: runs action once the reply of the request it handles
    // has been written (or its write has failed), so that quitting the loop
    // never cuts a reply off. Outside a handler: runs it at once.
    void after_reply(std::function<void()> action);

    std::size_t open_connections() const;

    struct core;

private:
    std::unique_ptr<core> m_core;
};
