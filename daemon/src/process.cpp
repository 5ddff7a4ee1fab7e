#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "bounded_step.h"
#include "disk_paths.h"
#include "foundation/fio.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/nrvpath.h"
#include "name_cache.h"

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

// Whether what was opened is the process's own file: a regular file of its
// user with one link, and, for a private one, no access for others.
bool own_file(const struct stat& st, bool private_file)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
           (!private_file || (st.st_mode & 077) == 0);
}

// Opens path for writing as the process's own file (own_file), made with
// mode where missing, never through a link. Whatever else lies there (a
// symlink, a FIFO, a directory, another account's file, a file another
// name leads to as well) is removed, and a file of its own made in its
// place: nothing is opened, locked or written through that name that the
// process did not make. A directory with entries stays, and the open fails
// with its error. Started with a standard descriptor closed, the detach
// would close what lands there: it is moved above them.
int open_own_file(const char* path, mode_t mode, bool private_file, std::error_code& ec)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
        if (fd < 0) {
            const int error = errno;
            struct stat named {};
            // ELOOP: a symlink; EISDIR: a directory; ENXIO: a socket.
            if ((error != ELOOP && error != EISDIR && error != ENXIO) || lstat(path, &named) != 0) {
                ec.assign(error, std::generic_category());
                return -1;
            }
            if ((S_ISDIR(named.st_mode) ? rmdir(path) : unlink(path)) != 0 && errno != ENOENT) {
                ec.assign(errno, std::generic_category());
                return -1;
            }
            continue;
        }
        if (fd <= STDERR_FILENO) {
            const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            close(fd);
            fd = moved;
            if (fd < 0) {
                ec.assign(errno, std::generic_category());
                return -1;
            }
        }
        struct stat held {};
        struct stat named {};
        if (fstat(fd, &held) != 0) {
            ec.assign(errno, std::generic_category());
            close(fd);
            return -1;
        }
        if (own_file(held, private_file)) {
            // Blocking again: the flag only kept a FIFO's open from waiting.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        // Removed only while the name still leads to what was opened.
        if (lstat(path, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            unlink(path);
        close(fd);
    }
    ec.assign(EAGAIN, std::generic_category());
    return -1;
}

// open_own_file as a bounded step (bounded_step.h): the run-time files lie
// in "/var/run", which every account may list, and a listing of it into a
// page that never comes holds the directory's lock that making or removing
// a name there waits for. The descriptor comes back from the step, moved
// above the standard ones as open_own_file moves it; a step not done in
// time is "nrvctl" 8214, and nothing is opened.
int open_own_file_bounded(const char* path, mode_t mode, bool private_file, std::error_code& ec)
{
    struct stat directory {};
    if (!name_cache::status(disk_paths::parent_of(path), O_DIRECTORY, 0, directory, ec))
        return -1;
    bounded::result r = bounded::run(bounded::directory(directory, disk_paths::parent_of(path)),
                                     [path, mode, private_file](int& handed) {
                                         std::error_code why;
                                         handed = open_own_file(path, mode, private_file, why);
                                         return handed >= 0 ? 0 : (why.value() != 0 ? why.value() : EIO);
                                     });
    if (!r.succeeded() || !r.handed) {
        ec = r.succeeded() ? std::error_code(EIO, std::generic_category()) : bounded::error_of(r);
        return -1;
    }
    int fd = r.handed.release();
    if (fd <= STDERR_FILENO) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
        if (fd < 0)
            ec.assign(errno, std::generic_category());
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
        // A file that another account could ever have opened may be held
        // or waited on by it: it goes, and a new one is made in its place.
        const int opened = open_own_file_bounded(nrvpath::lock_file, fio::secret_mode, true, ec);
        if (opened < 0)
            return false;
        struct stat held {};
        struct stat named {};
        const auto still_named = [&] {
            std::error_code unreached;
            return fstat(opened, &held) == 0 &&
                   name_cache::status(nrvpath::lock_file, O_NOFOLLOW, 0, named, unreached) &&
                   held.st_dev == named.st_dev && held.st_ino == named.st_ino;
        };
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
    pid_fd = open_own_file_bounded(nrvpath::pid_file, fio::public_mode, false, ec);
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
    // Only while it is still the daemon's own file with one link: no other
    // name may lead to what is truncated here and opened to all.
    struct stat held {};
    if (fstat(pid_fd, &held) != 0 || !own_file(held, false))
        return;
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
    // Both names go in one bounded step, in that order; the lock is let go
    // of only after it. Names a held "/var/run" keeps are the next start's
    // to replace.
    // "/var/run" is looked up as every name the thread looks up in a
    // directory that others may list (name_cache.h).
    struct stat directory {};
    std::error_code unreached;
    if (name_cache::status(disk_paths::parent_of(nrvpath::pid_file), O_DIRECTORY, 0, directory, unreached)) {
        const bounded::result r =
            bounded::run(bounded::directory(directory, disk_paths::parent_of(nrvpath::pid_file)), [](int&) {
                const int pid_gone = unlink(nrvpath::pid_file) == 0 || errno == ENOENT ? 0 : errno;
                const int lock_gone = unlink(nrvpath::lock_file) == 0 || errno == ENOENT ? 0 : errno;
                return pid_gone != 0 ? pid_gone : lock_gone;
            });
        if (r.how != bounded::outcome::done)
            nrvl::Logger::warning("The run-time files %s and %s were not removed in time: %s", nrvpath::pid_file,
                                  nrvpath::lock_file, bounded::error_of(r).message());
    } else if (unreached == bounded::held_elsewhere()) {
        nrvl::Logger::warning("The run-time files %s and %s were not removed: their directory was not looked up in "
                              "time",
                              nrvpath::pid_file, nrvpath::lock_file);
    }
    close(pid_fd);
    pid_fd = -1;
    close(lock_fd);
    lock_fd = -1;
}

rlim_t raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlimit raised{limit.rlim_max, limit.rlim_max};
        setrlimit(RLIMIT_NOFILE, &raised);
        // What holds is what the kernel reads back.
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 0;
    }
    return limit.rlim_cur;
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
