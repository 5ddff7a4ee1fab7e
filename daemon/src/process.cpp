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
// The one-daemon lock and the pid file, open for the process's life, and
// which of the two a failure to take them is about.
int lock_fd = -1;
int pid_fd = -1;
const char* failed_path = nrvpath::lock_file;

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

// Opens path for writing, made with mode where missing, never through a
// link and only as a regular file. Started with a standard descriptor
// closed, the detach would close what lands there: it is moved above them.
int open_above_standard(const char* path, mode_t mode, std::error_code& ec)
{
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
    }
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ec.assign(EINVAL, std::generic_category());
        close(fd);
        return -1;
    }
    return fd;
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
    if (lock_fd >= 0)
        return true;
    failed_path = nrvpath::lock_file;
    // A holder ending removes the file, then lets go of the lock: a lock
    // won on the removed file proves nothing, so it is taken again on what
    // the name leads to now.
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        const int opened = open_above_standard(nrvpath::lock_file, fio::secret_mode, ec);
        if (opened < 0)
            return false;
        struct stat held {};
        struct stat named {};
        const auto still_named = [&] {
            return fstat(opened, &held) == 0 && lstat(nrvpath::lock_file, &named) == 0 && held.st_dev == named.st_dev &&
                   held.st_ino == named.st_ino;
        };
        // A file that another account could ever have opened may be held
        // or waited on by it: it goes, and a new one is made in its place.
        if (still_named() && (held.st_uid != geteuid() || (held.st_mode & 077) != 0)) {
            unlink(nrvpath::lock_file);
            close(opened);
            continue;
        }
        if (flock(opened, LOCK_EX | LOCK_NB) != 0) {
            ec.assign(errno == EINTR ? EWOULDBLOCK : errno, std::generic_category());
            close(opened);
            return false;
        }
        if (still_named())
            fd = opened;
        else
            close(opened);
    }
    if (fd < 0) {
        ec.assign(EWOULDBLOCK, std::generic_category());
        return false;
    }
    // The pid file itself is only written: whoever holds it open holds
    // nothing.
    failed_path = nrvpath::pid_file;
    pid_fd = open_above_standard(nrvpath::pid_file, 0644, ec);
    if (pid_fd < 0) {
        close(fd);
        return false;
    }
    lock_fd = fd;
    return true;
}

void report_pid_lock(const char* program, const std::error_code& ec)
{
    if (ec == std::errc::operation_would_block)
        std::fprintf(stderr, "%s: %s: %s %s\n", program, foundation::tr("The daemon already runs"), nrvpath::pid_file,
                     foundation::tr("is locked"));
    else
        std::fprintf(stderr, "%s: %s: %s\n", program, failed_path, ec.message().c_str());
}

void update_pid()
{
    if (pid_fd < 0)
        return;
    const std::string text = std::to_string(getpid()) + "\n";
    // Whatever the mask, as the file was always made; in place, through the
    // descriptor checked when it was opened.
    [[maybe_unused]] const int moded = fchmod(pid_fd, fio::public_mode);
    if (ftruncate(pid_fd, 0) == 0) {
        [[maybe_unused]] const ssize_t n = pwrite(pid_fd, text.data(), text.size(), 0);
    }
}

void remove_pid()
{
    if (pid_fd < 0)
        return;
    std::error_code ignored;
    if (os::exists(nrvpath::pid_file))
        os::remove(nrvpath::pid_file, ignored);
    close(pid_fd);
    pid_fd = -1;
    if (os::exists(nrvpath::lock_file))
        os::remove(nrvpath::lock_file, ignored);
    close(lock_fd);
    lock_fd = -1;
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
