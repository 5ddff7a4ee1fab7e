/*
 * Serves the connector's HTTP on the thread's GLib main loop. TcpService binds the listening
 * sockets; on_incoming admits a connection only below the connection limit and when the peer's
 * socket belongs to this process's effective uid. Each connection gathers its request in a
 * request_reader, hands the text to handler_table::answer (guard, parse, dispatch), writes the
 * reply, shuts its writing side and drains what the peer still sends before closing. Connections
 * close from inside their own callbacks, so core moves them from its open list to its closed list
 * and frees them from an idle source. after_reply lets a handler run an action only once its reply
 * is out.
 */
#include "nrvface_http/http_server.h"

#include <unistd.h>

#include <cstring>
#include <list>

#include "foundation/defer.h"
#include "foundation/secret.h"
#include "nrvface_http/peer_check.h"
#include "nrvface_http/request_reader.h"
#include "nrvface_http/response_builder.h"

namespace http {

void handler_table::register_handler(http::method m, const std::string& path, handler h)
{
    // try_emplace keeps the first handler registered for a method and path; a later one for the
    // same pair is dropped.
    m_handlers[m].try_emplace(path, std::move(h));
}

void handler_table::set_default_handler(handler h)
{
    m_default = std::move(h);
}

// The guard sees the raw text before any parsing, so a refused request never reaches a handler;
// lookup is by exact method, then by exact path, which the parser has already cut before its "?".
std::string handler_table::answer(const std::string& text, const request_guard& guard) const
{
    try {
        if (!guard.allows(text))
            return bad_request_reply();
        request req = parse(text);
        // The deferred wipe runs on every way out, including the unwinding of a handler's
        // exception before the catch below.
        const auto wiped = foundation::make_deferred([&req] { wipe(req); });
        check_content_length(req);
        const auto by_method = m_handlers.find(req.method);
        if (by_method != m_handlers.end()) {
            const auto by_path = by_method->second.find(req.path);
            if (by_path != by_method->second.end())
                return by_path->second(req.body);
        }
        // A known method with an unknown path falls through to the default handler too; with no
        // default the reply is 404.
        return m_default ? m_default(req.body) : not_found_reply();
    } catch (...) {
        // A handler that throws must not take the connector, and with it the
        // administrator's session, down.
        return internal_error_reply();
    }
}

std::optional<std::vector<std::string>> listen_addresses(const std::string& ip)
{
    if (ip == "localhost")
        return std::vector<std::string>{"127.0.0.1", "::1"};
    GInetAddress* address = g_inet_address_new_from_string(ip.c_str());
    if (address == nullptr)
        return std::nullopt;
    const bool any = g_inet_address_get_is_any(address);
    g_object_unref(address);
    if (any)
        return std::nullopt;
    return std::vector<std::string>{ip};
}

}  // namespace http

// ---------------------------------------------------------------------------
// TcpService

namespace {

constexpr int kBacklog = 128;

}  // namespace

TcpService::~TcpService()
{
    release();
}

// Returns early when no service exists, so the destructor and each failure path of create may all
// call it; the handler is disconnected before the listener is stopped and closed.
void TcpService::release()
{
    if (m_service == nullptr)
        return;
    if (m_handler != 0)
        g_signal_handler_disconnect(m_service, m_handler);
    m_handler = 0;
    g_socket_service_stop(m_service);
    g_socket_listener_close(G_SOCKET_LISTENER(m_service));
    g_object_unref(m_service);
    m_service = nullptr;
}

bool TcpService::create(const std::vector<std::string>& addresses, int port, GError** error)
{
    // GLib's listener takes the port's low 16 bits and fails port 0 on an
    // assertion that leaves no error behind: the caller would print a null.
    if (port < 1 || port > 65535) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Invalid port %d: it must lie between 1 and 65535",
                    port);
        return false;
    }
    if (addresses.empty()) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "No address to listen on");
        return false;
    }
    // Every address is parsed before release() below, so bad input leaves an earlier service
    // untouched.
    std::vector<GInetAddress*> parsed;
    const auto unref_all = foundation::make_deferred([&parsed] {
        for (GInetAddress* a : parsed)
            g_object_unref(a);
    });
    for (const std::string& text : addresses) {
        GInetAddress* address = g_inet_address_new_from_string(text.c_str());
        if (address == nullptr || g_inet_address_get_is_any(address)) {
            if (address != nullptr)
                g_object_unref(address);
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Invalid address to listen on: %s",
                        text.c_str());
            return false;
        }
        parsed.push_back(address);
    }

    // Only now is an earlier service replaced.
    release();
    // Created inactive: nothing is accepted before start().
    m_service = G_SOCKET_SERVICE(g_object_new(G_TYPE_SOCKET_SERVICE, "active", FALSE, nullptr));
    // GLib's backlog of 10 drops the connections of a panel that opens a
    // few at once while a handler holds the loop; the client then waits
    // seconds for its retry.
    g_socket_listener_set_backlog(G_SOCKET_LISTENER(m_service), kBacklog);
    bool bound = false;
    GError* skipped = nullptr;
    // Address in use or permission denied ends create at once with that error and no service; any
    // other bind failure is skipped so the remaining addresses still get a chance.
    for (GInetAddress* address : parsed) {
        GSocketAddress* where = g_inet_socket_address_new(address, static_cast<guint16>(port));
        GError* local = nullptr;
        const bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(m_service), where, G_SOCKET_TYPE_STREAM,
                                                      G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, &local);
        g_object_unref(where);
        if (ok) {
            bound = true;
            continue;
        }
        if (g_error_matches(local, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE) ||
            g_error_matches(local, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED)) {
            g_propagate_error(error, local);
            g_clear_error(&skipped);
            release();
            return false;
        }
        // Only the first skipped error is kept, to explain the case where no address bound at all.
        if (skipped == nullptr)
            skipped = local;
        else
            g_error_free(local);
    }
    if (!bound) {
        g_propagate_error(error, skipped);
        release();
        return false;
    }
    g_clear_error(&skipped);
    return true;
}

// The handler id is kept so release() can disconnect it; before a successful create this does
// nothing.
void TcpService::connect(GCallback handler, gpointer data)
{
    if (m_service != nullptr)
        m_handler = g_signal_connect(m_service, "incoming", handler, data);
}

void TcpService::start()
{
    if (m_service != nullptr)
        g_socket_service_start(m_service);
}

void TcpService::stop()
{
    if (m_service != nullptr)
        g_socket_service_stop(m_service);
}

// ---------------------------------------------------------------------------
// Connections

namespace {

class connection;

}  // namespace

// State shared by the server, its connections and the GLib callbacks, which receive its address as
// their user data.
struct HttpServer::core {
    core(http::request_guard g, http::server_limits l) : guard(std::move(g)), limits(l) {}
    ~core();

    void retire(connection* c);
    void bury_later();
    bool peer_allowed(GSocketConnection* conn) const;

    TcpService service;
    http::handler_table table;
    http::request_guard guard;
    http::server_limits limits;
    // Read only for on_incoming's return value.
    std::atomic<bool> stop_flag{false};
    // The effective uid at construction; a peer socket must have this owner.
    uid_t owner = geteuid();
    // Taken at the first start(); every connection source attaches here.
    GMainContext* context = nullptr;
    // Each connection's place iterator points at its own node here, so retire() can splice it out
    // without a search.
    std::list<std::unique_ptr<connection>> open;
    // Closed connections, freed from an idle callback: a connection closes
    // from inside its own source callbacks.
    std::list<std::unique_ptr<connection>> closed;
    // At most one idle source is pending at a time.
    GSource* burial = nullptr;
    // The connection whose request a handler is answering.
    connection* answering = nullptr;
};

namespace {

class connection {
public:
    // Holds its own reference to the connection; the socket is borrowed from it and is used only
    // while m_connection lives.
    connection(HttpServer::core& server, GSocketConnection* conn)
        : m_server(server),
          m_connection(G_SOCKET_CONNECTION(g_object_ref(conn))),
          m_socket(g_socket_connection_get_socket(conn)),
          m_reader(std::make_unique<http::request_reader>(server.limits.max_request))
    {}

    // Sources go first so no callback can fire on a freed object; the reply is wiped since it may
    // hold secrets.
    ~connection()
    {
        drop_sources();
        g_io_stream_close(G_IO_STREAM(m_connection), nullptr, nullptr);
        g_object_unref(m_connection);
        foundation::wipe(m_reply);
    }

    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    std::list<std::unique_ptr<connection>>::iterator place;

    // The deadline covers the whole request, however many reads it takes.
    void begin()
    {
        m_read = watch(G_IO_IN, &connection::on_readable);
        arm_deadline();
    }

    void set_after_reply(std::function<void()> action) { m_after = std::move(action); }

    // Closes the socket at once; the object goes later.
    void close()
    {
        // Repeated calls do nothing: a deadline, a failed read or write and the end of a drain may
        // each call close().
        if (m_phase == phase::closed)
            return;
        m_phase = phase::closed;
        drop_sources();
        g_io_stream_close(G_IO_STREAM(m_connection), nullptr, nullptr);
        m_server.retire(this);
    }

private:
    enum class phase { reading, writing, draining, closed };

    using socket_callback = gboolean (*)(GSocket*, GIOCondition, gpointer);

    // HUP and ERR are always watched so a hang-up or error wakes the callback, whose receive or
    // send then reports it. The returned source keeps its reference until drop().
    GSource* watch(GIOCondition condition, socket_callback callback)
    {
        GSource* source =
            g_socket_create_source(m_socket, static_cast<GIOCondition>(condition | G_IO_HUP | G_IO_ERR), nullptr);
        g_source_set_callback(source, G_SOURCE_FUNC(callback), this, nullptr);
        g_source_attach(source, m_server.context);
        return source;
    }

    // Replaces any previous deadline; g_timeout_source_new takes the count as milliseconds. It is
    // armed for reading, then again in answer() for writing and the drain.
    void arm_deadline()
    {
        drop(m_deadline);
        m_deadline = g_timeout_source_new(static_cast<guint>(m_server.limits.deadline.count()));
        g_source_set_callback(m_deadline, &connection::on_deadline, this, nullptr);
        g_source_attach(m_deadline, m_server.context);
    }

    static void drop(GSource*& source)
    {
        if (source == nullptr)
            return;
        g_source_destroy(source);
        g_source_unref(source);
        source = nullptr;
    }

    void drop_sources()
    {
        drop(m_read);
        drop(m_write);
        drop(m_drain);
        drop(m_deadline);
    }

    // Reads what the socket holds now. True while the connection goes on
    // reading.
    bool read_available()
    {
        // Non-blocking receives into the reader's tail, at most room() bytes each, until the
        // reader reports the request complete; 0 bytes means the peer ended its side, and finish()
        // marks the request complete.
        while (!m_reader->complete()) {
            GError* error = nullptr;
            const gssize n =
                g_socket_receive_with_blocking(m_socket, m_reader->tail(), m_reader->room(), FALSE, nullptr, &error);
            if (n < 0) {
                const bool later = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
                g_error_free(error);
                // Nothing more for now: the read source stays and the deadline keeps running.
                if (later)
                    return true;
                close();
                return false;
            }
            if (n == 0)
                m_reader->finish();
            else
                m_reader->commit(static_cast<std::size_t>(n));
        }
        // Returning false removes the read source; answer() has already dropped it.
        answer();
        return false;
    }

    void answer()
    {
        drop(m_read);
        drop(m_deadline);
        m_phase = phase::writing;
        {
            std::string text(m_reader->data(), m_reader->size());
            // answering is set for the handler's duration so after_reply() from inside it attaches
            // here; the previous value is restored, even on exception, in case a handler runs the
            // loop and another connection answers meanwhile.
            connection* outer = m_server.answering;
            m_server.answering = this;
            const auto restore = foundation::make_deferred([this, outer] { m_server.answering = outer; });
            m_reply = m_server.table.answer(text, m_server.guard);
            foundation::wipe(text);
        }
        // The received bytes are wiped now, not when the connection goes.
        m_reader.reset();
        arm_deadline();
        write_available();
    }

    // Writes what the socket takes now; on the end of the reply moves on.
    void write_available()
    {
        // Partial sends advance m_written; on would-block one writable watch is added and the loop
        // resumes from on_writable.
        while (m_written < m_reply.size()) {
            GError* error = nullptr;
            const gssize n = g_socket_send_with_blocking(m_socket, m_reply.data() + m_written,
                                                         m_reply.size() - m_written, FALSE, nullptr, &error);
            if (n < 0) {
                const bool later = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
                g_error_free(error);
                if (later) {
                    if (m_write == nullptr)
                        m_write = watch(G_IO_OUT, &connection::on_writable);
                    return;
                }
                written(false);
                return;
            }
            m_written += static_cast<std::size_t>(n);
        }
        written(true);
    }

    // The last step of any callback that reaches it: the action may quit
    // the loop, or more.
    void written(bool ok)
    {
        drop(m_write);
        // The action is moved out and cleared before the drain or close step, so it runs at most
        // once and only after this connection's own state is settled.
        std::function<void()> action = std::move(m_after);
        m_after = nullptr;
        if (ok) {
            m_phase = phase::draining;
            // Shutting the writing side tells the peer the reply is complete; the drain then reads
            // what it still sends, such as a body past the cap, since closing a TCP socket with
            // unread input can reset it and lose the reply at the peer.
            g_socket_shutdown(m_socket, FALSE, TRUE, nullptr);
            m_drain = watch(G_IO_IN, &connection::on_drainable);
        } else {
            close();
        }
        if (action)
            action();
    }

    // True while the drain goes on.
    bool drain_available()
    {
        char chunk[4096];
        // The chunk may hold leftover request bytes, so it is wiped on every way out.
        const auto wiped = foundation::make_deferred([&chunk] { foundation::wipe(chunk, sizeof chunk); });
        while (true) {
            GError* error = nullptr;
            const gssize n = g_socket_receive_with_blocking(m_socket, chunk, sizeof chunk, FALSE, nullptr, &error);
            if (n < 0) {
                const bool later = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
                g_error_free(error);
                if (later)
                    return true;
                break;
            }
            m_drained += static_cast<std::size_t>(n);
            // The drain stops at the peer's end or after drain_bound bytes in total, so a peer
            // that keeps sending cannot hold the connection open.
            if (n == 0 || m_drained >= m_server.limits.drain_bound)
                break;
        }
        close();
        return false;
    }

    static gboolean on_readable(GSocket*, GIOCondition, gpointer data)
    {
        // Each callback catches everything: an exception must not cross GLib's C frames, and the
        // connection is closed instead.
        auto* self = static_cast<connection*>(data);
        try {
            return self->read_available() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        } catch (...) {
            self->close();
            return G_SOURCE_REMOVE;
        }
    }

    static gboolean on_writable(GSocket*, GIOCondition, gpointer data)
    {
        auto* self = static_cast<connection*>(data);
        try {
            self->write_available();
        } catch (...) {
            self->close();
        }
        // The source stays until the reply is out: written() and close()
        // destroy it, and GLib ignores what a destroyed source returns.
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_drainable(GSocket*, GIOCondition, gpointer data)
    {
        auto* self = static_cast<connection*>(data);
        try {
            return self->drain_available() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        } catch (...) {
            self->close();
            return G_SOURCE_REMOVE;
        }
    }

    static gboolean on_deadline(gpointer data)
    {
        auto* self = static_cast<connection*>(data);
        try {
            // A request may have waited in the socket while a long handler
            // held the loop: it is read before the deadline counts.
            if (self->m_phase == phase::reading && !self->read_available())
                return G_SOURCE_REMOVE;
            // Any other phase, or a request still incomplete, ends here.
            self->close();
        } catch (...) {
            self->close();
        }
        return G_SOURCE_REMOVE;
    }

    HttpServer::core& m_server;
    GSocketConnection* m_connection;
    GSocket* m_socket;
    phase m_phase = phase::reading;
    std::unique_ptr<http::request_reader> m_reader;
    std::string m_reply;
    std::size_t m_written = 0;
    std::size_t m_drained = 0;
    std::function<void()> m_after;
    GSource* m_read = nullptr;
    GSource* m_write = nullptr;
    GSource* m_drain = nullptr;
    GSource* m_deadline = nullptr;
};

// False for a null or non-inet address; IPv4 goes to its mapped form so it compares with both
// kernel tables.
bool endpoint_of(GSocketAddress* address, http::peer::endpoint& out)
{
    if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address))
        return false;
    auto* inet = G_INET_SOCKET_ADDRESS(address);
    GInetAddress* ip = g_inet_socket_address_get_address(inet);
    const guint16 port = g_inet_socket_address_get_port(inet);
    const guint8* raw = g_inet_address_to_bytes(ip);
    if (g_inet_address_get_family(ip) == G_SOCKET_FAMILY_IPV4)
        out = http::peer::from_ipv4(raw, port);
    else
        out = http::peer::from_ipv6(raw, port);
    return true;
}

gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer data)
{
    auto* server = static_cast<HttpServer::core*>(data);
    try {
        // The limit counts open connections only; closed ones awaiting burial do not count. A
        // refused connection is closed at once.
        if (server->open.size() >= server->limits.max_connections || !server->peer_allowed(conn)) {
            g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
        } else {
            server->open.push_back(std::make_unique<connection>(*server, conn));
            // place must be set before begin(), since any callback may close and retire the
            // connection.
            server->open.back()->place = std::prev(server->open.end());
            server->open.back()->begin();
        }
    } catch (...) {
        g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
    }
    // The return value is the incoming signal's handled flag; stop_flag changes only that, not
    // whether this connection was taken.
    return server->stop_flag.load() ? TRUE : FALSE;
}

gboolean on_burial(gpointer data)
{
    auto* server = static_cast<HttpServer::core*>(data);
    // Frees every connection retired since the last burial; clearing burial lets the next retire
    // schedule a new one.
    server->closed.clear();
    g_source_unref(server->burial);
    server->burial = nullptr;
    return G_SOURCE_REMOVE;
}

}  // namespace

HttpServer::core::~core()
{
    // The service stops first so no connection arrives while the open ones are destroyed, each
    // closing its stream.
    service.stop();
    open.clear();
    closed.clear();
    if (burial != nullptr) {
        g_source_destroy(burial);
        g_source_unref(burial);
    }
    if (context != nullptr)
        g_main_context_unref(context);
}

void HttpServer::core::retire(connection* c)
{
    // The node moves with its unique_ptr, so c stays valid until the idle callback runs.
    closed.splice(closed.end(), open, c->place);
    bury_later();
}

void HttpServer::core::bury_later()
{
    if (burial != nullptr)
        return;
    burial = g_idle_source_new();
    g_source_set_callback(burial, on_burial, this, nullptr);
    g_source_attach(burial, context);
}

// The peer is refused when either endpoint cannot be learned or no table names its socket's owner.
bool HttpServer::core::peer_allowed(GSocketConnection* conn) const
{
    GSocket* socket = g_socket_connection_get_socket(conn);
    GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
    http::peer::endpoint ours;
    http::peer::endpoint theirs;
    const bool known = endpoint_of(local, ours) && endpoint_of(remote, theirs);
    if (local != nullptr)
        g_object_unref(local);
    if (remote != nullptr)
        g_object_unref(remote);
    if (!known)
        return false;
    // The peer's socket has our ends the other way round.
    const std::optional<uid_t> uid = http::peer::socket_owner(theirs, ours);
    return uid.has_value() && *uid == owner;
}

// ---------------------------------------------------------------------------
// HttpServer

HttpServer::HttpServer(http::request_guard guard, http::server_limits limits)
    : m_core(std::make_unique<core>(std::move(guard), limits))
{}

HttpServer::~HttpServer() = default;

bool HttpServer::setup(const std::vector<std::string>& addresses, int port, GError** error)
{
    // The service is created inactive; start() must follow before anything is accepted.
    if (!m_core->service.create(addresses, port, error))
        return false;
    m_core->service.connect(G_CALLBACK(on_incoming), m_core.get());
    return true;
}

void HttpServer::register_handler(http::method m, const std::string& path, http::handler h)
{
    m_core->table.register_handler(m, path, std::move(h));
}

void HttpServer::set_default_handler(http::handler h)
{
    m_core->table.set_default_handler(std::move(h));
}

void HttpServer::start()
{
    // Connections attach to the loop of the thread that first starts the server.
    if (m_core->context == nullptr)
        m_core->context = g_main_context_ref_thread_default();
    m_core->service.start();
}

void HttpServer::stop()
{
    // Stops accepting only; open connections run on to their end.
    m_core->service.stop();
}

void HttpServer::stop_handling_new_connections(bool value)
{
    m_core->stop_flag.store(value);
}

void HttpServer::after_reply(std::function<void()> action)
{
    // Outside a handler there is no reply to wait for, so the action runs at once.
    if (m_core->answering != nullptr)
        m_core->answering->set_after_reply(std::move(action));
    else if (action)
        action();
}

std::size_t HttpServer::open_connections() const
{
    // Connections closed but not yet freed are no longer counted.
    return m_core->open.size();
}
