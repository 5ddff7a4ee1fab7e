/*
 * Starts a python script as a child process on a private session bus and waits for the script to
 * report its unique name. The constructor builds the environment and arguments, forks, switches
 * the child to the wanted account and runs the script's text with python3 -c. It then reads one
 * "ready" line from a pipe on the child's standard output, and only after that opens the control
 * connection. stop() kills and reaps the child; it handles every failure after the fork, and the
 * destructor calls it after closing the connection.
 */
#include "support/python_standin.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "support/private_bus.h"

namespace nrvtest {

namespace {

constexpr int start_limit_ms = 30000;

std::string read_ready_line(int fd)
{
    std::string line;
    // Deadline in microseconds, the unit of g_get_monotonic_time; what is left is recomputed each
    // round, so several partial reads together still end within 30 s.
    const gint64 end = g_get_monotonic_time() + gint64{start_limit_ms} * 1000;
    while (line.find('\n') == std::string::npos) {
        const int left = static_cast<int>((end - g_get_monotonic_time()) / 1000);
        pollfd p{fd, POLLIN, 0};
        // A deadline, a poll time-out or an error leaves line without a newline, which the
        // constructor takes as a failed start.
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        // Zero is end of data: every copy of the write end is closed, as when the child has
        // exited.
        if (n <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    return line;
}

}  // namespace

python_standin::python_standin(const private_bus& bus, const char* script, const std::string& what, uid_t uid,
                               gid_t gid)
{
    if (!bus.is_session())
        throw std::runtime_error(what + " lives on a session bus");
    // -1 means this process's own account.
    if (uid == static_cast<uid_t>(-1))
        uid = getuid();
    if (gid == static_cast<gid_t>(-1))
        gid = getgid();

    // The environment is made before the fork: the child of a process with
    // threads (GDBus has some) may not allocate.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Any inherited bus address is dropped, so the child reaches only the private bus.
        if (std::string(*entry).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0)
            environment.emplace_back(*entry);
    }
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::ifstream file(script);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // An unreadable or empty script fails before anything is forked.
    if (!file || text.empty())
        throw std::runtime_error(std::string("cannot read ") + script);
    char program[] = "/usr/bin/python3";
    char dash_c[] = "-c";
    char* const argv[] = {program, dash_c, text.data(), nullptr};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid < 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("fork failed");
    }
    if (m_pid == 0) {
        // Groups and gid change before uid, because an account that has already become
        // unprivileged could no longer change them; exit status 126 reports a failed switch.
        if ((gid != getgid() || uid != getuid()) && (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(126);
        // The getppid check covers a parent that died before the death signal was requested, in
        // which case no SIGTERM would come.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        execve(program, argv, envp.data());
        _exit(127);
    }
    // The parent drops its copy of the write end, so the read sees end of data once the child's
    // copy closes.
    close(out[1]);
    const std::string line = read_ready_line(out[0]);
    close(out[0]);
    // E.g. "ready :1.5\n" has its newline at index 10, so substr(6, 4) gives ":1.5".
    if (line.rfind("ready ", 0) != 0 || line.find('\n') == std::string::npos) {
        stop(SIGKILL);
        throw std::runtime_error(what + " did not start (its standard error is the test's)");
    }
    m_unique_name = line.substr(6, line.find('\n') - 6);

    GError* error = nullptr;
    m_control = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (m_control == nullptr) {
        const std::string why = error->message;
        g_error_free(error);
        stop(SIGKILL);
        throw std::runtime_error("cannot reach the session bus: " + why);
    }
}

python_standin::~python_standin()
{
    if (m_control != nullptr) {
        g_dbus_connection_close_sync(m_control, nullptr, nullptr);
        g_object_unref(m_control);
    }
    stop(SIGTERM);
}

// Waiting after the signal reaps the child; setting m_pid to -1 makes a later call do nothing.
void python_standin::stop(int signal)
{
    if (m_pid > 0) {
        kill(m_pid, signal);
        waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
}

}  // namespace nrvtest
