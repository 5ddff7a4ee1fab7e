#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "foundation/fio.h"
#include "foundation/i18n.h"
#include "foundation/nrvpath.h"
#include "foundation/os.h"

namespace nrvctld {

namespace {

// The self-pipe of SIGTERM: the handler writes a byte, the main loop
// watches the other end. Both ends are non-blocking, so a burst of signals
// can neither block the handler nor the loop.
int stop_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_requests_accepted = 0;
// The locked pid file, open for the process's life.
int pid_fd = -1;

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

bool lock_pid_file(std::error_code& ec)
{
    if (pid_fd >= 0)
        return true;
    // A holder ending removes the file, then lets go of the lock: a lock
    // won on the removed file proves nothing, so it is taken again on what
    // the name leads to now.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int fd = open(nrvpath::pid_file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Started with a standard descriptor closed, the detach would close
        // the lock with it.
        if (fd >= 0 && fd <= STDERR_FILENO) {
            const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            close(fd);
            fd = moved;
        }
        if (fd < 0) {
            ec.assign(errno, std::generic_category());
            return false;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ec.assign(errno == EINTR ? EWOULDBLOCK : errno, std::generic_category());
            close(fd);
            return false;
        }
        struct stat held {};
        struct stat named {};
        // The pid is written into what is held: only a regular file will do.
        if (fstat(fd, &held) == 0 && !S_ISREG(held.st_mode)) {
            ec.assign(EINVAL, std::generic_category());
            close(fd);
            return false;
        }
        if (lstat(nrvpath::pid_file, &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            pid_fd = fd;
            return true;
        }
        close(fd);
    }
    ec.assign(EWOULDBLOCK, std::generic_category());
    return false;
}

void report_pid_lock(const char* program, const std::error_code& ec)
{
    if (ec == std::errc::operation_would_block)
        std::fprintf(stderr, "%s: %s: %s %s\n", program, foundation::tr("The daemon already runs"), nrvpath::pid_file,
                     foundation::tr("is locked"));
    else
        std::fprintf(stderr, "%s: %s: %s\n", program, nrvpath::pid_file, ec.message().c_str());
}

void update_pid()
{
    if (pid_fd < 0)
        return;
    const std::string text = std::to_string(getpid()) + "\n";
    // Whatever the mask, as the file was always made; in place, since the
    // lock is on this file.
    [[maybe_unused]] const int moded = fchmod(pid_fd, fio::public_mode);
    if (ftruncate(pid_fd, 0) == 0) {
        [[maybe_unused]] const ssize_t n = pwrite(pid_fd, text.data(), text.size(), 0);
    }
}

void remove_pid()
{
    if (os::exists(nrvpath::pid_file)) {
        std::error_code ignored;
        os::remove(nrvpath::pid_file, ignored);
    }
    if (pid_fd >= 0) {
        close(pid_fd);
        pid_fd = -1;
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
