#include "gurl.h"

#include <cstdio>

namespace gurl {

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

// Placeholder until the close request lands.
std::string get(const std::string&, int, const std::string&, GError** error)
{
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "not available");
    return {};
}

}  // namespace gurl
