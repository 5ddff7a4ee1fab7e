#include "nrvface_http/peer_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

namespace http::peer {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

template <typename T>
bool parse_hex(std::string_view text, T& value)
{
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// The fields of a line, split at runs of blanks.
std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = line.find_first_not_of(' ', pos);
        if (start == std::string_view::npos)
            break;
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos)
            end = line.size();
        out.push_back(line.substr(start, end - start));
        pos = end;
    }
    return out;
}

// A table the kernel writes as it goes: read to its end, whatever size the
// file reports.
std::string read_table(const char* path)
{
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[16384];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

bool is_mapped(const endpoint& e)
{
    return std::memcmp(e.address.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

// The end as the kernel writes it: each 32-bit word of the address as the
// machine holds it, in upper-case hex; IPv4 as one word, else four.
std::string kernel_field(const endpoint& e, bool v6)
{
    uint32_t words[4];
    std::memcpy(words, e.address.data(), sizeof words);
    char text[48];
    if (v6)
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3], e.port);
    else
        std::snprintf(text, sizeof text, "%08X:%04X", words[3], e.port);
    return text;
}

}  // namespace

endpoint from_ipv4(const uint8_t* address, uint16_t port)
{
    endpoint e;
    std::memcpy(e.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(e.address.data() + 12, address, 4);
    e.port = port;
    return e;
}

endpoint from_ipv6(const uint8_t* address, uint16_t port)
{
    endpoint e;
    std::memcpy(e.address.data(), address, 16);
    e.port = port;
    return e;
}

std::optional<endpoint> parse_field(std::string_view field)
{
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::string_view address = field.substr(0, colon);
    const std::string_view port_text = field.substr(colon + 1);
    uint16_t port = 0;
    if (port_text.size() != 4 || !parse_hex(port_text, port))
        return std::nullopt;
    if (address.size() != 8 && address.size() != 32)
        return std::nullopt;
    uint8_t raw[16] = {};
    for (std::size_t word = 0; word < address.size() / 8; ++word) {
        uint32_t value = 0;
        if (!parse_hex(address.substr(word * 8, 8), value))
            return std::nullopt;
        // The kernel prints each 32-bit word as the machine holds it.
        std::memcpy(raw + word * 4, &value, 4);
    }
    return address.size() == 8 ? from_ipv4(raw, port) : from_ipv6(raw, port);
}

std::optional<uid_t> find_owner(std::string_view table, const endpoint& local, const endpoint& remote)
{
    // A table lists every socket of the machine: only lines that show the
    // local end as the kernel prints it are taken apart.
    const std::string wide = kernel_field(local, true);
    const std::string narrow = is_mapped(local) ? kernel_field(local, false) : wide;
    std::size_t pos = 0;
    while (pos < table.size()) {
        std::size_t end = table.find('\n', pos);
        if (end == std::string_view::npos)
            end = table.size();
        const std::string_view line = table.substr(pos, end - pos);
        pos = end + 1;
        if (line.find(narrow) == std::string_view::npos && line.find(wide) == std::string_view::npos)
            continue;
        const std::vector<std::string_view> f = fields(line);
        // sl local remote st tx:rx tr:when retrnsmt uid ...
        if (f.size() < 8)
            continue;
        const auto l = parse_field(f[1]);
        const auto r = parse_field(f[2]);
        if (!l || !r || *l != local || *r != remote)
            continue;
        uid_t uid = 0;
        const auto [p, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid, 10);
        if (ec != std::errc() || p != f[7].data() + f[7].size())
            return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

std::optional<uid_t> socket_owner(const endpoint& local, const endpoint& remote)
{
    // An IPv4 connection's peer may be an IPv6 socket speaking through a
    // mapped address: it is listed in tcp6, its ends mapped as ours are.
    if (is_mapped(local)) {
        if (auto uid = find_owner(read_table("/proc/net/tcp"), local, remote))
            return uid;
    }
    return find_owner(read_table("/proc/net/tcp6"), local, remote);
}

}  // namespace http::peer
