/*
 * Drives a client process over a socket, one step and one answer per line. A step's words are
 * joined into a line ending in a newline. Each answer is one line of six words, parsed into a
 * client_answer. Bytes read past the first newline stay in m_pending, which answered and answer
 * share, so a later answer starts from them. ask is send followed by answer, and finish closes the
 * socket before waiting for the process.
 */
#include "testsupport/test_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "client_lines.h"
#include "testsupport/sandbox_process.h"

namespace nrvtest {

namespace {

// Builds the answer for a failure the test saw itself, such as a timeout or a closed socket: error
// -1 with the reason as the message.
client_answer lost(const std::string& why)
{
    client_answer out;
    out.error = -1;
    out.message = why;
    return out;
}

// A client that has ended must not end the test with SIGPIPE.
bool send_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        // A send may take only part of the text, so the loop goes on from done until every byte is
        // written.
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A send that writes nothing counts as failure, so a dead peer cannot keep the loop
        // spinning.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string client_answer::describe() const
{
    return std::string(ok ? "ok" : "failed") + ", status " + std::to_string(status) + ", error " +
           std::to_string(error) + (category.empty() ? "" : " (" + category + ")") +
           (message.empty() ? "" : ": " + message) + ", payload of " + std::to_string(payload.size()) + " bytes";
}

test_client::test_client(sandbox_process& process, int socket) : m_process(&process), m_socket(socket) {}

// The moved-from client is left holding -1, so its destructor closes nothing.
test_client::test_client(test_client&& other) noexcept
    : m_process(other.m_process), m_socket(std::exchange(other.m_socket, -1)), m_pending(std::move(other.m_pending))
{}

test_client::~test_client()
{
    // The client sees the end of its input and exits by itself.
    if (m_socket >= 0)
        ::close(m_socket);
}

client_answer test_client::ask(const std::vector<std::string>& step, int timeout_ms)
{
    if (!send(step))
        return lost("the client takes no more steps");
    return answer(timeout_ms);
}

bool test_client::send(const std::vector<std::string>& step)
{
    return m_socket >= 0 && send_all(m_socket, lines::join(step) + "\n");
}

// Never blocks, because poll is given a timeout of 0. End of stream or a read error also returns
// true, so the answer call that follows reports it at once instead of waiting.
bool test_client::answered()
{
    if (m_pending.find('\n') != std::string::npos)
        return true;
    pollfd ready{m_socket, POLLIN, 0};
    while (m_socket >= 0 && ::poll(&ready, 1, 0) == 1) {
        char buffer[4096];
        const ssize_t n = ::read(m_socket, buffer, sizeof(buffer));
        if (n <= 0)
            return true;
        m_pending.append(buffer, static_cast<std::size_t>(n));
        if (m_pending.find('\n') != std::string::npos)
            return true;
    }
    return false;
}

client_answer test_client::answer(int timeout_ms)
{
    if (m_socket < 0)
        return lost("the client takes no more steps");
    // The deadline is fixed once, so EINTR retries and partial reads do not stretch the wait. With
    // 1000 ms and a partial line after 600 ms, the next poll waits about 400 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t end;
    while ((end = m_pending.find('\n')) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd wait{m_socket, POLLIN, 0};
        const int ready = left > 0 ? ::poll(&wait, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return lost("no answer within " + std::to_string(timeout_ms) + " ms");
        char buffer[4096];
        const ssize_t n = ::read(m_socket, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return lost("the client ended (status " + std::to_string(m_process->wait(5000)) + ")");
        m_pending.append(buffer, static_cast<std::size_t>(n));
    }
    const std::vector<std::string> words = lines::split(m_pending.substr(0, end));
    // Only this line and its newline are removed, so a following answer already read stays
    // buffered.
    m_pending.erase(0, end + 1);
    client_answer out;
    // The sixth word is the payload in hex. A wrong word count or bad hex turns the answer into
    // lost.
    if (words.size() != 6 || !lines::from_hex(words[5], out.payload))
        return lost("an answer the test cannot read");
    out.ok = words[0] == "1";
    out.status = static_cast<unsigned>(std::stoul(words[1]));
    out.error = std::stoi(words[2]);
    out.category = words[3];
    out.message = words[4];
    return out;
}

client_answer test_client::connect(const std::string& bus_name)
{
    return ask({"connect", bus_name});
}

client_answer test_client::call(const dbus_iface::iface& method)
{
    // Sends "-" in place of a payload, which differs from the empty string an empty payload
    // encodes to.
    return ask({"call", method.path(), method.interface(), method.method(), "-"});
}

client_answer test_client::call(const dbus_iface::iface& method, const byte_vector& payload)
{
    return ask({"call", method.path(), method.interface(), method.method(), lines::to_hex(payload)});
}

int test_client::finish(int timeout_ms)
{
    if (m_socket >= 0)
        ::close(m_socket);
    // With -1, later send and answer report lost, and the destructor does not close the socket
    // again.
    m_socket = -1;
    return m_process->wait(timeout_ms);
}

}  // namespace nrvtest
