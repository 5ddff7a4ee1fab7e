// Detaching with a readiness pipe. The process that ran nrvopen must not
// report success before the proxy serves: a proxy that fails its set-up (no
// session manager, no session bus, the name taken there) would otherwise
// reach the user and the tray as a session that works. So the starting
// process waits for one byte that the proxy writes once it serves, and only
// then reports; end of file (the proxy ended) or the time-out is a failure.
//
// The pipe is close-on-exec, so the web connector started beside the
// session never holds its writing end. No thread runs at either fork, and
// the processes that leave do so with _exit: nothing of the session's state
// (the bus connection above all) is torn down twice.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "client/printing.h"
#include "foundation/i18n.h"
#include "nrvopen.h"

namespace nrvopen {

namespace {

bool wait_for_byte(int fd, int timeout_ms)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        return got == 1;
    }
}

[[noreturn]] void leave_reporting(bool ready, bool spawned)
{
    if (!spawned) {
        if (ready)
            print_message(foundation::tr("Success"));
        else
            std::fprintf(stderr, "%s\n", exit_report(retcode::other, {}).c_str());
    }
    std::fflush(nullptr);
    ::_exit(ready ? 0 : static_cast<int>(retcode::other));
}

}  // namespace

int detach(bool spawned)
{
    int ready[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0)
        ready[0] = ready[1] = -1;
    // What is buffered now would be written once by each process.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        // The program carries on in the foreground; nobody waits.
        if (ready[0] >= 0) {
            ::close(ready[0]);
            ::close(ready[1]);
        }
        if (!spawned)
            print_message(foundation::tr("Success"));
        return -1;
    }
    if (pid > 0) {
        if (ready[0] < 0)
            leave_reporting(true, spawned);
        ::close(ready[1]);
        leave_reporting(wait_for_byte(ready[0], ready_timeout_ms), spawned);
    }
    if (ready[0] >= 0)
        ::close(ready[0]);
    ::setsid();
    pid = ::fork();
    if (pid > 0)
        ::_exit(0);
    ::umask(0);
    [[maybe_unused]] const int changed = ::chdir("/");
    ::dup2(STDIN_FILENO, STDOUT_FILENO);
    ::dup2(STDIN_FILENO, STDERR_FILENO);
    ::close(STDIN_FILENO);
    return ready[1];
}

}  // namespace nrvopen
