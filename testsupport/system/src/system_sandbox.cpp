/*
 * Runs tests inside a private copy of the machine. As root, set_up enters a new mount namespace,
 * covers /run with a scratch tmpfs, builds a root from overlays of / and each other mount so
 * writes to them land in scratch layers, binds /proc, /sys and /dev, chroots there and becomes a
 * child subreaper. It then clears the system's fixed paths, installs the test client and may start
 * a journal socket and a private bus. Processes it starts or adopts are held by pidfd in
 * m_processes. tear_down ends them, kills strays in the namespace, leaves the chroot and unmounts
 * everything.
 */
#include "testsupport/system_sandbox.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/fio.h"
#include "foundation/nrvpath.h"
#include "session/bus_names.h"
#include "session/conf_generator.h"
#include "support/private_bus.h"
#include "support/private_connection.h"

#ifndef NRV_TEST_CLIENT
#error "NRV_TEST_CLIENT must name the test client program"
#endif

namespace fs = std::filesystem;

namespace nrvtest {

namespace {

// The default reads errno at the call, so errno must still hold the failing call's value; start
// and start_client pass one saved earlier.
[[noreturn]] void fail(const std::string& what, int error = errno)
{
    throw std::runtime_error("system sandbox: " + what + ": " + std::strerror(error));
}

void check(const std::string& what, const std::error_code& ec)
{
    if (ec)
        throw std::runtime_error("system sandbox: " + what + ": " + ec.message());
}

// True for top itself or for a path below it at a component boundary: with top "/run", "/run/user"
// is under it but "/running" is not.
bool under(const std::string& path, const std::string& top)
{
    return path == top ||
           (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

// A mount point as /proc/self/mountinfo writes it: blank, tab, line break
// and backslash as three octal digits after a backslash.
std::string unescape(const std::string& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash needs three characters after it; one too near the end, or followed by
        // anything but three octal digits, is copied as it is.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                // Base 8: "040" is 32, a blank, and the index then skips the three digits.
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Every mount point the calling process sees, once each, in the order the
// kernel lists them (a parent before what is mounted below it).
std::vector<std::string> mount_points()
{
    std::vector<std::string> points;
    std::ifstream table(nrvpath::proc_self_mountinfo);
    std::string id, parent, device, root, point;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        // The mount point is the fifth field; a line with fewer fields is skipped.
        if (!(fields >> id >> parent >> device >> root >> point))
            continue;
        point = unescape(point);
        // A point mounted several times keeps only its first place.
        bool seen = false;
        for (const auto& p : points)
            seen = seen || p == point;
        if (!seen)
            points.push_back(point);
    }
    return points;
}

// A directory that exists is left as it is (a chmod would copy it up into
// an overlay's upper layer, and "/tmp" must keep its sticky bit).
void make_dirs(const std::string& path, mode_t mode)
{
    std::error_code ec;
    if (fs::is_directory(path, ec))
        return;
    fs::create_directories(path, ec);
    check("making " + path, ec);
    if (::chmod(path.c_str(), mode) != 0)
        fail("chmod " + path);
}

std::string namespace_of(const std::string& pid)
{
    char target[128];
    const std::string link = "/proc/" + pid + "/ns/mnt";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    // A failed read gives an empty string. That never equals a recorded namespace, so tear_down
    // skips such a pid, and an empty m_namespace means none was recorded.
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

int open_pidfd(pid_t pid)
{
    // Gives -1 with errno set when the pid is gone or the call fails.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The children of this process: pids whose parent it is, read from /proc.
std::vector<pid_t> children()
{
    std::vector<pid_t> found;
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat_file("/proc/" + name + "/stat");
        std::string stat;
        std::getline(stat_file, stat);
        // "pid (comm) state ppid ...": the name may hold blanks and ")".
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        // A zombie has already ended and is skipped.
        if (rest >> state >> ppid && ppid == self && state != "Z")
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

}  // namespace

system_sandbox::system_sandbox() : system_sandbox(options{}) {}

system_sandbox::system_sandbox(const options& choice) : m_options(choice)
{
    // A failure partway still undoes whatever set_up had done before the exception goes on, so no
    // mount or chroot outlives a failed constructor.
    try {
        set_up();
    } catch (...) {
        tear_down();
        throw;
    }
}

system_sandbox::~system_sandbox()
{
    tear_down();
}

void system_sandbox::set_up()
{
    // Mount namespaces, mounts, chroot and the account switch in become all need root.
    if (::geteuid() != 0)
        throw std::runtime_error("system sandbox: needs root");
    char cwd[4096];
    // The working directory is restored inside the chroot and again after leaving it; if it cannot
    // be read, "/" is used.
    m_cwd = ::getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "/";
    // What the machine shows, read before anything is mounted over it.
    const std::vector<std::string> machine = mount_points();

    std::error_code ec;
    m_mounts.enter(ec);
    check("entering a mount namespace", ec);
    // Kept so tear_down can tell which leftover children ran in this namespace.
    m_namespace = namespace_of("self");

    // The machine's "/run" holds only its own running state (its bus, its
    // journal), which the sandbox must not reach anyway: the scratch tmpfs
    // goes there, and no directory is made on the machine.
    struct stat st {};
    if (::stat("/run", &st) != 0 || !S_ISDIR(st.st_mode))
        fail("the machine has no /run", ENOENT);
    m_scratch = "/run";
    m_mounts.mount_tmpfs(m_scratch, "mode=0755", ec);
    check("tmpfs over /run", ec);
    m_root = m_scratch + "/root";
    make_dirs(m_root, 0755);
    make_dirs(m_scratch + "/run", 0755);
    unsigned layers = 0;
    // Each overlay gets its own numbered upper and work directories on the scratch tmpfs, the
    // first being layer/0 for "/"; writes through it land there and the lower tree is untouched.
    auto overlay = [&](const std::string& lower, const std::string& target, std::error_code& error) {
        const std::string layer = m_scratch + "/layer/" + std::to_string(layers++);
        make_dirs(layer + "/upper", 0755);
        make_dirs(layer + "/work", 0700);
        return m_mounts.mount_overlay(lower, layer + "/upper", layer + "/work", target, error);
    };
    overlay("/", m_root, ec);
    check("overlay of /", ec);

    // The fixed paths of the system start as on a machine that never had
    // it; what the machine has mounted there stays out.
    const std::string fresh[] = {"/run", nrvpath::config_dir, nrvpath::vd_mount_dir, nrvpath::vd_image_dir};
    const std::string as_they_are[] = {"/proc", "/sys", "/dev"};
    for (const std::string& point : machine) {
        // "/" is already covered by the root overlay.
        bool skip = point == "/";
        for (const auto& top : fresh)
            skip = skip || under(point, top);
        for (const auto& top : as_they_are)
            skip = skip || under(point, top);
        if (skip)
            continue;
        const std::string target = m_root + point;
        struct stat lower {};
        struct stat here {};
        if (::stat(point.c_str(), &lower) != 0 || ::lstat(target.c_str(), &here) != 0)
            continue;
        std::error_code error;
        // A directory on both sides gets an overlay of its own, because an overlay of "/" does not
        // show what is mounted below it.
        if (S_ISDIR(lower.st_mode) && S_ISDIR(here.st_mode) && overlay(point, target, error))
            continue;
        // A file mounted on its own (a container's /etc/hosts), or a file
        // system an overlay does not take: seen as it is, never written.
        if (!m_mounts.bind(point, target, true, error))
            std::fprintf(stderr, "system sandbox: %s left out: %s\n", point.c_str(), error.message().c_str());
    }
    // /proc, /sys and /dev are bound writable, as they are on the machine.
    for (const auto& top : as_they_are) {
        make_dirs(m_root + top, 0755);
        m_mounts.bind(top, m_root + top, false, ec);
        check("binding " + top, ec);
    }
    // GLib's journal writer passes a large entry as a file it makes in
    // "/dev/shm": one of the sandbox's own.
    if (fs::is_directory(m_root + "/dev/shm")) {
        m_mounts.mount_tmpfs(m_root + "/dev/shm", "mode=1777", ec);
        check("tmpfs over /dev/shm", ec);
    }
    // The scratch tmpfs's own run directory becomes the sandbox's "/run", which therefore starts
    // empty.
    make_dirs(m_root + "/run", 0755);
    m_mounts.bind(m_scratch + "/run", m_root + "/run", false, ec);
    check("the sandbox's /run", ec);
    // This descriptor is the way back out of the chroot, both for tear_down and for the
    // /proc/self/fd paths built from it.
    m_host_root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_host_root < 0)
        fail("opening /");
    if (::chroot(m_root.c_str()) != 0)
        fail("chroot");
    // From here on, tear_down must leave the chroot.
    m_inside = true;
    if (::chdir(m_cwd.c_str()) != 0 && ::chdir("/") != 0)
        fail("chdir");
    // As a subreaper, this process takes in the orphans that processes in the sandbox leave, which
    // tear_down then finds among its children.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        fail("becoming a subreaper");

    // Inside, where "/var/run" leads where it leads on the machine.
    for (const char* gone : {nrvpath::config_dir, nrvpath::vd_mount_dir, nrvpath::vd_image_dir, nrvpath::pid_file,
                             nrvpath::lock_file, nrvpath::dbus_policy_dir}) {
        // Removed inside the chroot, so only the overlays' upper layers change, and the machine's
        // files stay as they are.
        fs::remove_all(gone, ec);
        check(std::string("clearing ") + gone, ec);
    }
    make_dirs(nrvpath::dbus_policy_dir, 0755);

    make_dirs("/run/nrvtest/out", 0755);
    make_dirs("/run/nrvtest/bin", 0755);
    // The client is copied into the sandbox's "/run", and start_client runs that copy.
    m_client_program = install_program(NRV_TEST_CLIENT);
    if (m_options.journal) {
        make_dirs(fs::path(journal_path).parent_path().string(), 0755);
        m_journal = std::make_unique<journal_socket>(journal_path);
    }
    if (m_options.bus)
        start_bus();
}

std::string system_sandbox::written_view() const
{
    // The descriptor's magic link leads out of the chroot.
    return "/proc/self/fd/" + std::to_string(m_host_root) + m_scratch;
}

std::string system_sandbox::machine_path(const std::string& path) const
{
    // Any machine path reached from inside the chroot: with the root descriptor as 5,
    // machine_path("/etc") gives "/proc/self/fd/5/etc".
    return "/proc/self/fd/" + std::to_string(m_host_root) + path;
}

void system_sandbox::tear_down()
{
    // Tracked processes get their chance to stop first; only then are untracked strays killed.
    end_processes();
    m_bus.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Whatever outlived its parent in the sandbox (a detached daemon that
    // was not adopted) became this process's child: end it by its pid,
    // which stays its own until it is reaped.
    if (!m_namespace.empty()) {
        for (pid_t pid : children()) {
            // Only children still in the sandbox's namespace are ended; one that entered another,
            // or whose link cannot be read, is left alone.
            if (namespace_of(std::to_string(pid)) != m_namespace)
                continue;
            const int pidfd = open_pidfd(pid);
            if (pidfd < 0)
                continue;
            std::fprintf(stderr, "system sandbox: ending pid %d, which nothing adopted\n", static_cast<int>(pid));
            // A short-lived wrapper, so the pidfd is closed when this pass ends and the reaping
            // goes through wait.
            sandbox_process left(pid, pidfd, "", "");
            left.signal(SIGKILL);
            left.wait(10000);
        }
    }
    m_journal.reset();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (m_inside) {
        // fchdir to the kept root, then chroot("."), restores the machine's root. A failure is
        // only reported, because tear_down also runs from the destructor and must reach the
        // unmounting.
        if (::fchdir(m_host_root) != 0 || ::chroot(".") != 0)
            std::fprintf(stderr, "system sandbox: cannot leave the chroot: %s\n", std::strerror(errno));
        else if (::chdir(m_cwd.c_str()) != 0 && ::chdir("/") != 0)
            std::fprintf(stderr, "system sandbox: no working directory: %s\n", std::strerror(errno));
        m_inside = false;
    }
    if (m_host_root >= 0)
        ::close(m_host_root);
    m_host_root = -1;
    // Unmounted last, once nothing runs inside and the chroot is left.
    m_mounts.unmount_all();
}

void system_sandbox::end_processes()
{
    // All get SIGTERM at once so they stop in parallel, sharing one ten-second deadline; one still
    // running at its turn gets SIGKILL and up to ten more seconds.
    for (auto& p : m_processes)
        p.signal(SIGTERM);
    // A daemon stopping saves its database first; the sanitizers check for
    // leaks at exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& p : m_processes) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (p.wait(left > 0 ? static_cast<int>(left) : 0) == sandbox_process::still_running) {
            p.signal(SIGKILL);
            p.wait(10000);
        }
    }
}

sandbox_process& system_sandbox::keep(pid_t pid, std::string out, std::string err)
{
    // Opened on a pid that is this process's child, or one adopted while it runs, so the pidfd
    // names that very process.
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0)
        fail("pidfd of " + std::to_string(pid));
    return m_processes.emplace_back(pid, pidfd, std::move(out), std::move(err));
}

namespace {

// The child's side of start(): only calls that are safe between fork and
// exec in a process with threads.
[[noreturn]] void become(const std::vector<char*>& argv, const account& as, pid_t parent, int in, int out, int err)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG only covers a parent death after it is set. If the parent died before, the
    // parent pid no longer matches and the child exits.
    if (::getppid() != parent)
        ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
        ::_exit(127);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (as.uid != 0 || as.gid != 0) {
        // Groups, then gid, then uid: once setresuid drops root, the others can no longer be
        // changed. Status 126 marks a failed switch, 127 any other failure up to exec.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(as.gid, as.gid, as.gid) != 0 ||
            ::setresuid(as.uid, as.uid, as.uid) != 0)
            ::_exit(126);
    }
    if (::chdir("/") != 0)
        ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

}  // namespace

sandbox_process& system_sandbox::start(const std::vector<std::string>& argv, const account& as)
{
    if (argv.empty())
        throw std::invalid_argument("system sandbox: nothing to start");
    // Each start has its own numbered pair of files: the first writes 0.out and 0.err.
    const std::string base = "/run/nrvtest/out/" + std::to_string(m_outputs++);
    const std::string out_path = base + ".out";
    const std::string err_path = base + ".err";
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    // A failed open skips the fork. errno from the open or the fork is saved before close can
    // change it.
    const pid_t pid = in >= 0 && out >= 0 && err >= 0 ? ::fork() : -1;
    if (pid == 0)
        become(args, as, parent, in, out, err);
    const int error = errno;
    for (int fd : {in, out, err})
        if (fd >= 0)
            ::close(fd);
    if (pid < 0)
        fail("starting " + argv[0], error);
    return keep(pid, out_path, err_path);
}

sandbox_process& system_sandbox::adopt(pid_t pid)
{
    for (auto& p : m_processes)
        if (p.pid() == pid && p.running())
            return p;
    return keep(pid, "", "");
}

std::string system_sandbox::install_program(const std::string& path)
{
    const std::string copy = "/run/nrvtest/bin/" + fs::path(path).filename().string();
    std::error_code ec;
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
    check("copying " + path, ec);
    if (::chmod(copy.c_str(), 0755) != 0)
        fail("chmod " + copy);
    return copy;
}

test_client system_sandbox::start_client(const account& as)
{
    int ends[2];
    // One end becomes the client's stdin and stdout, the other goes to the test_client.
    // SOCK_CLOEXEC keeps both out of other children, and dup2 clears the flag on the child's
    // copies.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        fail("socketpair");
    const std::string err_path = "/run/nrvtest/out/" + std::to_string(m_outputs++) + ".err";
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char*> args = {const_cast<char*>(m_client_program.c_str()), nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = err >= 0 ? ::fork() : -1;
    if (pid == 0)
        become(args, as, parent, ends[1], ends[1], err);
    const int error = errno;
    ::close(ends[1]);
    if (err >= 0)
        ::close(err);
    if (pid < 0) {
        ::close(ends[0]);
        fail("starting the test client", error);
    }
    // No out file: the client's stdout is the socket.
    return test_client(keep(pid, "", err_path), ends[0]);
}

std::string system_sandbox::bus_address() const
{
    return m_bus ? m_bus->address() : std::string();
}

void system_sandbox::reload_bus()
{
    if (!m_bus)
        throw std::runtime_error("system sandbox: no bus to reload");
    m_bus->reload();
}

void system_sandbox::stop_bus()
{
    m_bus.reset();
}

void system_sandbox::start_bus()
{
    // A bus that already runs is kept as it is.
    if (!m_bus)
        m_bus = std::make_unique<private_bus>(bus_socket_dir, nrvpath::dbus_policy_dir);
}

bool system_sandbox::wait_for_name(const std::string& name, int timeout_ms, sandbox_process* watch)
{
    if (!m_bus)
        return false;
    private_connection connection(m_bus->address());
    DBusConnection* c = connection.get();
    DBusError error;
    dbus_error_init(&error);
    // The match is added before the owner is asked for, so a name taken between the two calls
    // still arrives as a signal.
    const std::string rule = "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
                             "',member='NameOwnerChanged',arg0='" +
                             name + "'";
    dbus_bus_add_match(c, rule.c_str(), &error);
    const bool owned = !dbus_error_is_set(&error) && dbus_bus_name_has_owner(c, name.c_str(), &error);
    // An error in either call ends the wait at once; a name already owned returns true.
    const bool refused = dbus_error_is_set(&error);
    dbus_error_free(&error);
    if (owned || refused)
        return owned;
    int bus_fd = -1;
    dbus_connection_get_unix_fd(c, &bus_fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
            const char* changed = nullptr;
            const char* old_owner = nullptr;
            const char* new_owner = nullptr;
            const bool taken = dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
                               dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &changed, DBUS_TYPE_STRING,
                                                     &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
                               name == changed && *new_owner != '\0';
            dbus_message_unref(m);
            if (taken)
                return true;
        }
        // The watched process ending, as a daemon that fails to start would, ends the wait early.
        if (watch != nullptr && !watch->running())
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        // The pidfd turns readable when the watched process ends; poll ignores an entry whose fd
        // is -1.
        pollfd wait[2] = {{bus_fd, POLLIN, 0}, {watch != nullptr ? watch->pidfd() : -1, POLLIN, 0}};
        if (::poll(wait, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            return false;
        // Moves whatever arrived into the connection's queue without blocking, for the next pass
        // to pop.
        if (!dbus_connection_read_write(c, 0))
            return false;
    }
}

bool system_sandbox::bus_uid(const std::string& name, uid_t& uid)
{
    if (!m_bus)
        return false;
    private_connection connection(m_bus->address());
    DBusError error;
    dbus_error_init(&error);
    // The bus daemon reports the uid of the connection that owns the name; an unowned name sets
    // the error.
    const unsigned long reported = dbus_bus_get_unix_user(connection.get(), name.c_str(), &error);
    const bool known = !dbus_error_is_set(&error);
    dbus_error_free(&error);
    if (known)
        uid = static_cast<uid_t>(reported);
    return known;
}

journal_socket& system_sandbox::journal()
{
    if (!m_journal)
        throw std::runtime_error("system sandbox: runs without a journal");
    return *m_journal;
}

account system_sandbox::add_account(const std::string& login)
{
    // A colon or line break would break the colon-separated line written below.
    if (login.empty() || login.find_first_of(":\n") != std::string::npos)
        throw std::invalid_argument("system sandbox: no account can be named \"" + login + "\"");
    // Takes the first number from 61000 up that is free as both a uid and a gid, for both: 61000,
    // or 61001 if 61000 is taken.
    uid_t id = 61000;
    while (::getpwuid(id) != nullptr || ::getgrgid(id) != nullptr)
        ++id;
    const std::string number = std::to_string(id);
    std::ofstream("/etc/passwd", std::ios::app)
        << login << ":x:" << number << ':' << number << "::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream("/etc/group", std::ios::app) << login << ":x:" << number << ":\n";
    // Reading it back checks that the appended line parses and that the name was not already taken
    // with another uid.
    struct passwd* added = ::getpwnam(login.c_str());
    if (added == nullptr || added->pw_uid != id)
        throw std::runtime_error("system sandbox: the account " + login + " did not reach /etc/passwd");
    return {login, id, id};
}

std::string system_sandbox::write_own_file(const account& who, const std::string& name, const byte_vector& bytes)
{
    // The name must be a single path component, so the file stays inside the account's home.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw std::invalid_argument("system sandbox: no file of its own can be named \"" + name + "\"");
    const std::string dir = "/home/" + who.login;
    std::error_code ec;
    fs::create_directories(dir, ec);
    check("making " + dir, ec);
    if (::chown(dir.c_str(), who.uid, who.gid) != 0 || ::chmod(dir.c_str(), 0700) != 0)
        fail("settling " + dir);
    const std::string path = dir + "/" + name;
    // Any earlier file is removed, and the new one is made with O_EXCL and O_NOFOLLOW, so a link
    // placed there is never followed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        fail("removing " + path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("creating " + path);
    // Root writes the bytes, then hands the file to the account with mode 0600; errno is saved
    // before close.
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                         ::fchown(fd, who.uid, who.gid) == 0 && ::fchmod(fd, 0600) == 0;
    const int error = errno;
    ::close(fd);
    if (!written)
        fail("writing " + path, error);
    return path;
}

void system_sandbox::write_config(const std::string& service_dir)
{
    make_dirs(nrvpath::config_dir, 0755);
    std::error_code ec;
    fio::write(nrvpath::config_file, "service_path = " + service_dir + "\n", fio::public_mode, ec);
    check("writing the configuration", ec);
}

void system_sandbox::install(const service_data& data, const admin_account& admin, const std::string& service_dir)
{
    // The administrator must already have an account, for example one from add_account.
    if (::getpwnam(admin.login.c_str()) == nullptr)
        throw std::runtime_error("system sandbox: the administrator " + admin.login + " has no account");
    make_dirs(service_dir, 0755);
    write_config(service_dir);
    data.write_service_file(service_dir + "/" + nrvpath::service_file_name);
    data.write_database(service_dir + "/" + nrvpath::database_file_name, admin);
    std::error_code ec;
    // The policy is made for the administrator's server bus name and written to the directory the
    // private bus reads its policies from; a running bus reloads to pick it up.
    auto [text, file] = conf_generator::generate(misc::get_server_bus_name(admin.login), ec);
    check("the administrator's bus policy", ec);
    fio::write(std::string(nrvpath::dbus_policy_dir) + "/" + file, text, fio::public_mode, ec);
    check("writing the administrator's bus policy", ec);
    if (m_bus)
        reload_bus();
}

}  // namespace nrvtest
