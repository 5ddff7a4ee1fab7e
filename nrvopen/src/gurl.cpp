#include "gurl.h"

#include <array>
#include <cstdio>
#include <memory>

namespace gurl {

namespace {

template <typename T>
struct unref {
    void operator()(T* object) const { g_object_unref(object); }
};
// The connection and the client are released on every path.
template <typename T>
using owned = std::unique_ptr<T, unref<T>>;

}  // namespace

void build_request(char* buffer, std::size_t* size, const char* path, int port)
{
    if (buffer == nullptr || size == nullptr || *size == 0)
        return;
    // The Host line names the loopback address whatever was connected: the
    // connector only ever listens there for its own proxy.
    const int n = std::snprintf(buffer, *size,
                                "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: nrvopen\r\nConnection: "
                                "keep-alive\r\n\r\n",
                                path != nullptr ? path : "", port);
    if (n < 0) {
        *size = 0;
        return;
    }
    // What did not fit was cut; the size says what the buffer holds.
    *size = static_cast<std::size_t>(n) < *size ? static_cast<std::size_t>(n) : *size - 1;
}

std::string get(const std::string& host, int port, const std::string& path, GError** error)
{
    return get(host, port, path, timeout_seconds, error);
}

std::string get(const std::string& host, int port, const std::string& path, unsigned timeout, GError** error)
{
    std::array<char, buffer_size> buffer{};
    owned<GSocketClient> client(g_socket_client_new());
    // Covers the connection and every read and write on it.
    g_socket_client_set_timeout(client.get(), timeout);
    owned<GSocketConnection> connection(
        g_socket_client_connect_to_host(client.get(), host.c_str(), static_cast<guint16>(port), nullptr, error));
    if (!connection)
        return {};

    std::size_t size = buffer.size();
    build_request(buffer.data(), &size, path.c_str(), port);
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection.get()));
    if (!g_output_stream_write_all(out, buffer.data(), size, nullptr, nullptr, error))
        return {};

    buffer.fill(0);
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection.get()));
    const gssize got = g_input_stream_read(in, buffer.data(), buffer.size(), nullptr, error);
    if (got < 0)
        return {};
    return std::string(buffer.data(), static_cast<std::size_t>(got));
}

}  // namespace gurl
