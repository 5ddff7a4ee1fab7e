#include "bounded_step.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "descriptor_passing.h"
#include "kept_children.h"
#include "nrvctl_error.h"

namespace bounded {

namespace {

using clock = std::chrono::steady_clock;

// The step's answer, a message of its own (SOCK_SEQPACKET), with the
// descriptor it hands back beside it.
struct record {
    int32_t error;
};

std::string numbers(dev_t device)
{
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

[[noreturn]] void serve(int socket, const step& work)
{
    int handed = -1;
    int error = EIO;
    try {
        error = work(handed);
    } catch (...) {
        error = EIO;
    }
    const record r{error};
    ::_exit(sys::send_record(socket, &r, sizeof(r), handed) ? 0 : 1);
}

// Waits for the step's answer until `until`; true with it, false when none
// came in time or the child ended without one.
bool answer(int socket, clock::time_point until, result& r)
{
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
        pollfd ready{socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left > 0 ? left : 0));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return false;
        break;
    }
    record got{};
    const ssize_t n = sys::take_record(socket, &got, sizeof(got), r.handed);
    if (n != static_cast<ssize_t>(sizeof(got))) {
        r.handed.reset();
        return false;
    }
    r.error = got.error;
    return true;
}

}  // namespace

waits_on directory(const struct stat& st, const std::string& path)
{
    return {"directory " + numbers(st.st_dev) + " " + std::to_string(st.st_ino), path};
}

waits_on file(const struct stat& st)
{
    return {"file " + numbers(st.st_dev) + " " + std::to_string(st.st_ino), {}};
}

waits_on file_system(dev_t device)
{
    return {"file system " + numbers(device), {}};
}

waits_on account(uid_t uid)
{
    return {"account " + std::to_string(uid), {}};
}

waits_on device_changes()
{
    return {"device changes", {}};
}

bool waiting(const waits_on& on)
{
    return sys::count_kept_children([&on](const sys::kept_child& kept) { return kept.waits_on == on.what; }) > 0;
}

bool waiting_in(const std::string& path)
{
    return sys::count_kept_children([&path](const sys::kept_child& kept) { return kept.path == path; }) > 0;
}

namespace {

// Descriptors that were to be given to a child that never started: kept
// for the process's life rather than closed here, where the close of a
// last reference to a file system waits for its end.
void hold_back(sys::owned_fd* given)
{
    static std::vector<sys::owned_fd> held;
    if (given != nullptr && *given)
        held.push_back(std::move(*given));
}

// The run of a step; `given`, when there is one, is the child's alone once
// it runs: the daemon closes its own copy first, and the child waits for
// that before the step begins.
result run_child(const waits_on& on, const std::vector<int>& keep, sys::owned_fd* given, const step& work,
                 std::chrono::milliseconds bound, const std::function<void()>& at_end = {});

// A descriptor a step handed back after it was given up on: it goes as a
// given one goes, closed in a child of its own.
void let_go_late(sys::owned_fd handed, const waits_on& on)
{
    const int number = handed.get();
    run_child(
        on, {}, &handed, [number](int&) { return ::close(number) == 0 ? 0 : errno; }, step_bound);
}

result run_child(const waits_on& on, const std::vector<int>& keep, sys::owned_fd* given, const step& work,
                 std::chrono::milliseconds bound, const std::function<void()>& at_end)
{
    result r;
    // A descriptor given cannot wait: it must go anywhere but the daemon's
    // thread.
    if (given == nullptr && waiting(on)) {
        r.how = outcome::busy;
        return r;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        r.error = errno;
        hold_back(given);
        return r;
    }
    sys::owned_fd ours(ends[0]);
    sys::owned_fd theirs(ends[1]);
    const int socket = theirs.get();
    std::vector<int> kept = keep;
    if (given != nullptr)
        kept.push_back(given->get());
    sys::owned_fd child;
    std::error_code failed;
    switch (sys::start_child(theirs, kept, child, failed)) {
    case sys::forked::failed:
        r.error = failed.value();
        hold_back(given);
        return r;
    case sys::forked::child:
        if (given != nullptr) {
            char go = 0;
            ssize_t n;
            while ((n = ::read(socket, &go, 1)) < 0 && errno == EINTR) {
            }
            if (n != 1)
                ::_exit(1);
        }
        serve(socket, work);
    case sys::forked::parent:
        break;
    }
    if (given != nullptr) {
        given->reset();
        ssize_t n;
        while ((n = ::write(ours.get(), "g", 1)) < 0 && errno == EINTR) {
        }
    }
    const auto until = clock::now() + bound;
    const bool answered = answer(ours.get(), until, r);
    if (answered) {
        // Its exit is all that is left, and lets go of what it held (its
        // copy of a descriptor it handed back, a mount's among them): the
        // caller goes on once that has happened, within the bound.
        pollfd ended{child.get(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
        while (::poll(&ended, 1, static_cast<int>(left > 0 ? left : 0)) < 0 && errno == EINTR) {
        }
    }
    sys::kept_child given_up;
    given_up.child = std::move(child);
    // One that answered only has its exit left: it waits on nothing.
    if (!answered) {
        given_up.waits_on = on.what;
        given_up.path = on.path;
        given_up.at_end = at_end;
    }
    sys::keep_aside(std::move(given_up));
    if (!answered) {
        // Killed now: whatever it handed back in the meantime is in the
        // socket, and goes with it unless it is taken out first.
        result lateness;
        if (answer(ours.get(), clock::now(), lateness) && lateness.handed)
            let_go_late(std::move(lateness.handed), on);
    }
    r.how = answered ? outcome::done : outcome::late;
    return r;
}

}  // namespace

result run(const waits_on& on, const std::vector<int>& keep, const step& work, std::chrono::milliseconds bound,
           const std::function<void()>& at_end)
{
    return run_child(on, keep, nullptr, work, bound, at_end);
}

result run_giving(const waits_on& on, sys::owned_fd given, const step& work)
{
    return run_child(on, {}, &given, work, step_bound);
}

result run(const waits_on& on, const step& work)
{
    return run(on, {}, work);
}

result run_program(const waits_on& on, const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                   std::chrono::milliseconds bound, int& status)
{
    result r;
    status = -1;
    if (argv.empty()) {
        r.error = EINVAL;
        return r;
    }
    if (waiting(on)) {
        r.how = outcome::busy;
        return r;
    }
    // Made before the fork: the child only calls the kernel.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> environment;
    for (const std::string& entry : envp)
        environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);
    // The child's end closes as the program starts: what comes through it
    // before is why the program did not.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        r.error = errno;
        return r;
    }
    sys::owned_fd why_not(ends[0]);
    sys::owned_fd childs_end(ends[1]);
    const int told = childs_end.get();
    sys::owned_fd child;
    std::error_code failed;
    switch (sys::start_child(childs_end, {}, child, failed)) {
    case sys::forked::failed:
        r.error = failed.value();
        return r;
    case sys::forked::child: {
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Every descriptor but told is closed: "/dev/null" comes as the
        // lowest, 0.
        int error = 0;
        if (::open("/dev/null", O_RDWR) != 0 || ::dup2(0, 1) != 1 || ::dup2(0, 2) != 2)
            error = errno;
        else if (::execve(args[0], args.data(), environment.data()) != 0)
            error = errno;
        [[maybe_unused]] const ssize_t said = ::write(told, &error, sizeof(error));
        ::_exit(127);
    }
    case sys::forked::parent:
        break;
    }
    const auto until = clock::now() + bound;
    pollfd ended{child.get(), POLLIN, 0};
    int ready = 0;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
        ready = ::poll(&ended, 1, static_cast<int>(left > 0 ? left : 0));
        if (ready >= 0 || errno != EINTR)
            break;
    }
    siginfo_t info{};
    if (ready > 0 &&
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.get()), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0) {
        // Ended: its end of the pipe is closed, and the read does not wait.
        int error = 0;
        if (::read(why_not.get(), &error, sizeof(error)) == static_cast<ssize_t>(sizeof(error)) && error != 0) {
            r.error = error;
            return r;
        }
        r.how = outcome::done;
        status = info.si_code == CLD_EXITED ? info.si_status : -1;
        return r;
    }
    sys::kept_child given_up;
    given_up.child = std::move(child);
    given_up.waits_on = on.what;
    given_up.path = on.path;
    sys::keep_aside(std::move(given_up));
    r.how = outcome::late;
    return r;
}

bool read_text(const waits_on& on, const std::function<std::string()>& make, std::string& text, std::error_code& ec,
               const std::vector<int>& keep)
{
    result r = run(on, keep, [&make](int& handed) {
        const std::string made = make();
        handed = ::memfd_create("text", MFD_CLOEXEC);
        std::size_t written = 0;
        while (handed >= 0 && written < made.size()) {
            const ssize_t n = ::write(handed, made.data() + written, made.size() - written);
            if (n <= 0)
                return EIO;
            written += static_cast<std::size_t>(n);
        }
        return handed >= 0 ? 0 : EIO;
    });
    if (!r.succeeded() || !r.handed) {
        ec = r.succeeded() ? std::error_code(EIO, std::generic_category()) : error_of(r);
        return false;
    }
    struct stat st {};
    if (::fstat(r.handed.get(), &st) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    text.assign(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(r.handed.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        ec.assign(EIO, std::generic_category());
        return false;
    }
    return true;
}

std::error_code held_elsewhere()
{
    return nrvctl_error::held_elsewhere;
}

std::error_code error_of(const result& r)
{
    switch (r.how) {
    case outcome::done:
        return r.error == 0 ? std::error_code() : std::error_code(r.error, std::generic_category());
    case outcome::late:
    case outcome::busy:
        return held_elsewhere();
    case outcome::failed:
        break;
    }
    return std::error_code(r.error != 0 ? r.error : EAGAIN, std::generic_category());
}

}  // namespace bounded
