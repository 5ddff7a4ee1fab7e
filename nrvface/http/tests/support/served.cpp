/*
 * Runs an HttpServer for tests on a GLib main loop in a thread of its own, and supplies
 * blocking-socket client helpers to drive it. The constructor waits until that thread has picked a
 * port and started the server, and the destructor quits the loop and joins the thread. Handlers
 * run on the loop thread and record counts and bodies under m_mutex, which the test thread reads
 * through handled() and bodies(). open_connections() goes through on_loop so the server is read on
 * its own thread. read_to_end and eventually each bound their waiting by a fixed steady-clock
 * deadline.
 */
#include "support/served.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <stdexcept>

#include "nrvface_http/envelope.h"

namespace nrvtest {

namespace {

// Runs fn on the server's thread and waits for its result.
template <typename T>
T on_loop(GMainContext* context, std::function<T()> fn)
{
    // The call record lives on the caller's stack; that holds up because result.get() below does
    // not return until the callback has set the value.
    struct call {
        std::function<T()> fn;
        std::promise<T> result;
    } c{std::move(fn), {}};
    std::future<T> result = c.result.get_future();
    // GLib runs the callback at once if this thread can acquire the context, and otherwise queues
    // it for the loop's thread.
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<call*>(data);
            c->result.set_value(c->fn());
            return G_SOURCE_REMOVE;
        },
        &c);
    return result.get();
}

}  // namespace

const std::string& big_reply()
{
    // Built once, on the first call: 8 << 20 is 8,388,608 'a' characters, wrapped in quotes so the
    // body is a JSON string.
    static const std::string reply = app::response::make_json_reply("\"" + std::string(8 << 20, 'a') + "\"");
    return reply;
}

served::served(served_options options)
{
    std::promise<int> ready;
    std::future<int> port = ready.get_future();
    // The context and loop are made on the new thread and pushed as its default before the server
    // exists.
    m_thread = std::thread([this, options = std::move(options), ready = std::move(ready)]() mutable {
        m_context = g_main_context_new();
        g_main_context_push_thread_default(m_context);
        m_loop = g_main_loop_new(m_context, FALSE);
        {
            // The server lives on this thread's stack, so m_server is reset below before the block
            // ends and the server is destroyed.
            HttpServer server(http::request_guard(options.origins, options.hosts), options.limits);
            m_server = &server;
            server.register_handler(http::method::post, "/echo", [this](const std::string& body) {
                std::lock_guard lock(m_mutex);
                ++m_handled;
                m_bodies.push_back(body);
                return app::response::make_response(app::response::code::success);
            });
            // The loop is quit only through after_reply, so the client still receives the success
            // reply before the loop ends.
            server.register_handler(http::method::get, "/close", [this, &server](const std::string&) {
                {
                    std::lock_guard lock(m_mutex);
                    ++m_handled;
                }
                server.stop();
                server.after_reply([this] { g_main_loop_quit(m_loop); });
                return app::response::make_response(app::response::code::success);
            });
            server.register_handler(http::method::get, "/throw", [this](const std::string&) -> std::string {
                {
                    std::lock_guard lock(m_mutex);
                    ++m_handled;
                }
                // The count is raised before throwing, so a test can tell a request that reached
                // the handler from one rejected earlier.
                throw std::runtime_error("handler failed");
            });
            server.register_handler(http::method::get, "/big", [](const std::string&) { return big_reply(); });
            int chosen = 0;
            // free_port's port can be taken by someone else before setup binds it, so up to 20
            // candidates are tried; chosen stays 0 if all fail.
            for (int attempt = 0; attempt < 20 && chosen == 0; ++attempt) {
                const int candidate = free_port();
                if (server.setup(options.addresses, candidate, nullptr))
                    chosen = candidate;
            }
            server.start();
            // This unblocks the constructor; with 0 the loop is never run and the thread ends
            // right away.
            ready.set_value(chosen);
            if (chosen != 0)
                g_main_loop_run(m_loop);
            // From here on, open_connections answers 0.
            m_server = nullptr;
        }
        g_main_context_pop_thread_default(m_context);
    });
    // Blocks until the thread has tried its ports.
    m_port = port.get();
    // The thread has already ended or is ending, so join returns, and the context and loop it made
    // are released here.
    if (m_port == 0) {
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        throw std::runtime_error("no port to listen on");
    }
}

served::~served()
{
    // The loop may already have quit through "/close"; quitting again does no harm.
    if (m_loop != nullptr)
        g_main_loop_quit(m_loop);
    // Joined before the unrefs, because the thread still uses the context until it pops it.
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

int served::handled()
{
    // Handlers write the count on the loop thread.
    std::lock_guard lock(m_mutex);
    return m_handled;
}

std::vector<std::string> served::bodies()
{
    std::lock_guard lock(m_mutex);
    // A copy is returned while the lock is held.
    return m_bodies;
}

std::size_t served::open_connections()
{
    return on_loop<std::size_t>(m_context, [this] { return m_server != nullptr ? m_server->open_connections() : 0; });
}

bool served::loop_running()
{
    // Read without the lock, from the test thread.
    return g_main_loop_is_running(m_loop);
}

int connect_to(const std::string& address, int port, int receive_buffer)
{
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // IPv4 text is tried first, then IPv6: "::1" fails as IPv4 and is taken as IPv6. The storage
    // is zeroed, so fields that are not set stay 0.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v6;
    } else {
        return -1;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Set before connect so that the size applies to the connection's window.
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL makes a closed peer yield an error instead of raising SIGPIPE.
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0, or any error other than EINTR, ends the send as failed.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

received read_to_end(int fd, std::chrono::milliseconds limit)
{
    received out;
    // The deadline is fixed once, and each poll waits only for the time still left.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            out.timeout = true;
            return out;
        }
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or an interrupt just loops back, and the deadline check above ends the
        // loop.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            out.text.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            out.eof = true;
            return out;
        } else if (errno != EINTR) {
            // Only ECONNRESET sets reset; any other error returns with all three flags false.
            out.reset = errno == ECONNRESET;
            return out;
        }
    }
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    // The check runs at least once, so it can succeed even with a zero limit; after that it is
    // retried every 10 ms.
    while (!check()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace nrvtest
