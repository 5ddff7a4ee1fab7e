#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "foundation/fio.h"
#include "foundation/nrvpath.h"
#include "foundation/os.h"

namespace nrvctld {

namespace {

// The self-pipe of SIGTERM: the handler writes a byte, the main loop
// watches the other end. Both ends are non-blocking, so a burst of signals
// can neither block the handler nor the loop.
int stop_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_requests_accepted = 0;

void on_sigterm(int)
{
    if (stop_requests_accepted == 0 || stop_pipe[1] < 0)
        return;
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a request; nothing is lost.
    [[maybe_unused]] const ssize_t n = write(stop_pipe[1], &byte, 1);
    errno = saved;
}

// Makes target a copy of the descriptor; false unless it landed there.
bool duplicate_onto(int source, int target)
{
    return dup2(source, target) == target;
}

}  // namespace

int demonize()
{
    // What is buffered now would be written once by each process.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        _exit(0);
    setsid();
    pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        _exit(0);

    close(STDIN_FILENO);
    const int null = open("/dev/null", O_RDWR);
    if (null != STDIN_FILENO) {
        if (null >= 0)
            close(null);
        return -1;
    }
    if (!duplicate_onto(STDIN_FILENO, STDOUT_FILENO) || !duplicate_onto(STDIN_FILENO, STDERR_FILENO))
        return -1;
    return 0;
}

void update_pid()
{
    std::error_code ignored;
    fio::write(nrvpath::pid_file, std::to_string(getpid()) + "\n", fio::public_mode, ignored);
}

void remove_pid()
{
    if (os::exists(nrvpath::pid_file)) {
        std::error_code ignored;
        os::remove(nrvpath::pid_file, ignored);
    }
}

void setup_misc()
{
    umask(0);
    [[maybe_unused]] const int changed = chdir("/");
}

void setup_signal_mask()
{
    if (stop_pipe[0] < 0 && pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        stop_pipe[0] = stop_pipe[1] = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
}

void accept_stop_requests()
{
    stop_requests_accepted = 1;
}

int stop_request_fd()
{
    return stop_pipe[0];
}

bool take_stop_requests()
{
    if (stop_pipe[0] < 0)
        return false;
    bool any = false;
    char buffer[64];
    ssize_t n;
    while ((n = read(stop_pipe[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            any = true;
    }
    return any;
}

}  // namespace nrvctld
