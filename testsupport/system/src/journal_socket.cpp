/*
 * Receives the journal's native datagrams on a Unix socket and keeps each as an entry for the test
 * to search. A reader thread drains the socket until the destructor signals an eventfd, parsing
 * each datagram, or the memory file passed with it, into fields under a mutex. settle lets the
 * querying members see every datagram already sent before they read the list, while wait_for waits
 * for entries still to come.
 */
#include "testsupport/journal_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace nrvtest {

namespace {

// The native protocol: "KEY=value\n" for a value without a line break;
// otherwise "KEY\n", the value's length as 64 bits little-endian, the value
// and "\n". A malformed rest is dropped, never read past the end.
journal_entry parse(const char* data, std::size_t size)
{
    journal_entry entry;
    std::size_t at = 0;
    // Example: "PRIORITY=6\nMESSAGE=hi\n" gives two fields; a key followed by neither '=' nor a
    // line break ends the parse.
    while (at < size) {
        std::size_t mark = at;
        while (mark < size && data[mark] != '=' && data[mark] != '\n')
            ++mark;
        if (mark == size)
            break;
        std::string key(data + at, mark - at);
        if (data[mark] == '=') {
            const char* start = data + mark + 1;
            const char* stop = static_cast<const char*>(std::memchr(start, '\n', size - (mark + 1)));
            const std::size_t length = stop != nullptr ? static_cast<std::size_t>(stop - start) : size - (mark + 1);
            entry.fields[key].assign(start, length);
            // Without a final line break, at lands past size, which ends the loop; a repeated key
            // keeps its last value.
            at = mark + 1 + length + 1;
            continue;
        }
        if (size - (mark + 1) < 8)
            break;
        std::uint64_t length = 0;
        for (int i = 0; i < 8; ++i)
            length |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[mark + 1 + i])) << (8 * i);
        // The value starts after the line break and the eight length bytes: key "K" at 0 puts the
        // break at 1, the length at 2 to 9 and the value at 10.
        const std::size_t value = mark + 9;
        // Compared against what is left rather than by adding to value, so a huge length cannot
        // wrap around.
        if (length > size - value)
            break;
        entry.fields[key].assign(data + value, static_cast<std::size_t>(length));
        at = value + static_cast<std::size_t>(length) + 1;
    }
    return entry;
}

// An entry too large for a datagram arrives as a sealed memory file.
std::string read_passed_file(int fd)
{
    std::string content;
    struct stat st {};
    // A failing fstat or an empty file gives an empty string; a short or failed read keeps what
    // was read. The descriptor is closed in every case.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        content.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        content.resize(done);
    }
    ::close(fd);
    return content;
}

}  // namespace

std::string journal_entry::field(const std::string& name) const
{
    const auto found = fields.find(name);
    return found != fields.end() ? found->second : std::string();
}

int journal_entry::priority() const
{
    const std::string text = field("PRIORITY");
    // Allowing at most three digits keeps stoi within int; anything else gives -1.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 3)
        return -1;
    return std::stoi(text);
}

journal_match journal_line(int priority, const std::string& domain, const std::string& text)
{
    return [=](const journal_entry& e) {
        return e.priority() == priority && e.domain() == domain && e.message().find(text) != std::string::npos;
    };
}

journal_socket::journal_socket(const std::string& path) : m_path(path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        throw std::runtime_error("journal socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    m_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_stop = ::eventfd(0, EFD_CLOEXEC);
    ::unlink(path.c_str());
    if (m_socket < 0 || m_stop < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), 0666) != 0) {
        const std::string why = std::strerror(errno);
        if (m_socket >= 0)
            ::close(m_socket);
        if (m_stop >= 0)
            ::close(m_stop);
        throw std::runtime_error("cannot bind the journal socket " + path + ": " + why);
    }
    // Started only once every step above has succeeded, so a throw never leaves a joinable thread
    // behind.
    m_reader = std::thread([this] { drain(); });
}

journal_socket::~journal_socket()
{
    const std::uint64_t one = 1;
    // Wakes the reader's poll; the reader must have returned before the descriptors are closed,
    // hence the join first.
    while (::write(m_stop, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    m_reader.join();
    ::close(m_socket);
    ::close(m_stop);
    ::unlink(m_path.c_str());
}

void journal_socket::drain()
{
    // A datagram is at most as large as the sender's buffer allows; larger
    // entries come as files.
    std::vector<char> buffer(4 << 20);
    for (;;) {
        pollfd wait[2] = {{m_socket, POLLIN, 0}, {m_stop, POLLIN, 0}};
        if (::poll(wait, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The stop request wins even over datagrams still queued.
        if (wait[1].revents != 0)
            return;
        // Set before recvmsg takes the datagram, as settle requires.
        m_reading = true;
        iovec io{buffer.data(), buffer.size()};
        // Room for up to eight passed descriptors.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // On failure the mark is cleared under the lock and the waiters are woken, so settle does
        // not wait out its deadline.
        const ssize_t n = ::recvmsg(m_socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reading = false;
            m_arrived.notify_all();
            continue;
        }
        std::string passed;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                passed += read_passed_file(fd);
            }
        }
        // An empty datagram without a file is dropped; otherwise the datagram's own bytes take
        // precedence over a passed file's content.
        const bool empty = n == 0 && passed.empty();
        journal_entry entry;
        if (!empty)
            entry = n > 0 ? parse(buffer.data(), static_cast<std::size_t>(n)) : parse(passed.data(), passed.size());
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!empty)
            m_entries.push_back(std::move(entry));
        m_reading = false;
        m_arrived.notify_all();
    }
}

void journal_socket::settle(std::unique_lock<std::mutex>& lock) const
{
    // The reader sets m_reading before it takes a datagram off the queue,
    // so a datagram is always either still queued or marked as being read.
    // The queue is looked at first: a datagram taken after that look is
    // marked by then, and the mark stays until it is filed, which needs the
    // lock held here. poll rather than FIONREAD: an entry passed as a file
    // comes in an empty datagram, whose length reads as 0.
    const auto queued = [this] {
        pollfd ready{m_socket, POLLIN, 0};
        return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The caller holds the lock; wait_for releases it for 5 ms at a time so the reader can file
    // entries, for at most 10 s in all.
    while ((queued() || m_reading) && std::chrono::steady_clock::now() < deadline)
        m_arrived.wait_for(lock, std::chrono::milliseconds(5));
}

std::vector<journal_entry> journal_socket::entries() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    settle(lock);
    // A copy, taken once the datagrams already sent have been filed.
    return m_entries;
}

std::size_t journal_socket::count(const journal_match& match) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    settle(lock);
    return static_cast<std::size_t>(std::count_if(m_entries.begin(), m_entries.end(), match));
}

bool journal_socket::wait_for(const journal_match& match, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // No settle here: the predicate is checked now and on each notification from the reader, and
    // false comes back when timeout_ms passes without a match.
    return m_arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return std::any_of(m_entries.begin(), m_entries.end(), match); });
}

void journal_socket::clear()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Settling first discards the entries already sent, rather than letting them arrive after the
    // clear.
    settle(lock);
    m_entries.clear();
}

}  // namespace nrvtest
