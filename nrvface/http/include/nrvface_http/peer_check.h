#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Who is on the other end of an accepted connection. Loopback alone admits
// every local account, and the connector acts with the administrator's
// session: only a peer socket owned by the connector's own uid may talk to
// it. The kernel's socket tables name that owner: the peer's socket is the
// line whose local end is our remote one and whose remote end is our local
// one.
namespace http::peer {

// One end of a TCP connection: an IPv6 address (IPv4 ones as mapped,
// ::ffff:a.b.c.d) and the port.
struct endpoint {
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;

    bool operator==(const endpoint&) const = default;
};

// From the bytes of an IPv4 address in network order.
endpoint from_ipv4(const uint8_t* address, uint16_t port);  // 4 bytes
endpoint from_ipv6(const uint8_t* address, uint16_t port);  // 16 bytes

// Reads one "ADDRESS:PORT" field as the kernel prints it: 8 hex digits for
// IPv4 or 32 for IPv6, each group of 8 the 32-bit word in the machine's
// byte order; the port as 4 hex digits.
std::optional<endpoint> parse_field(std::string_view field);

// The uid of the socket in the table text (/proc/net/tcp or tcp6) whose
// local end is local and whose remote end is remote; none when no line
// matches.
std::optional<uid_t> find_owner(std::string_view table, const endpoint& local, const endpoint& remote);

// find_owner over this process's tcp and tcp6 tables; none when neither
// has the socket or neither can be read.
std::optional<uid_t> socket_owner(const endpoint& local, const endpoint& remote);

}  // namespace http::peer
