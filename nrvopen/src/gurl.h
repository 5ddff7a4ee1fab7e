#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <string>

// The one HTTP request the proxy makes: the connector's "/close".
namespace gurl {

// The size of the buffer the request and the answer share.
inline constexpr std::size_t buffer_size = 2048;
// Connect, write and read each give up after this long, so a connector that
// accepts and never answers cannot keep the proxy from closing the daemon's
// session.
inline constexpr unsigned timeout_seconds = 5;

// Formats "GET <path> HTTP/1.1" with the loopback Host line for the port
// into buffer (at most *size bytes) and sets *size to the formatted length;
// nothing when the buffer or the size is missing.
void build_request(char* buffer, std::size_t* size, const char* path, int port);

// The bytes of the first answer read (at most buffer_size), as text; empty
// when the connection, the write or the read failed (error then says why),
// and empty without an error when the peer closed without answering.
std::string get(const std::string& host, int port, const std::string& path, GError** error);
// The same with a time-out of `timeout` seconds.
std::string get(const std::string& host, int port, const std::string& path, unsigned timeout, GError** error);

}  // namespace gurl
