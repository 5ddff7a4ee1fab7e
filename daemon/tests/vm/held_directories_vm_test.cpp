// What the daemon answers while another account holds a directory its
// thread resolves a path through. The directories come from a trace of the
// thread (strace on its thread id) through each request, not from a list
// written here: every directory on the way of each path it named, absolute
// or from a descriptor, that another account may list. Each is held as any
// account can hold it (lock_holders.h): a listing into a stalled page, then
// a mkdir there by a second process of the same account, queued behind the
// listing for the directory's lock, so that every look-up there that misses
// the kernel's name cache queues too; with the cache as it is, and dropped.
// "/dev" is held by a listing alone, which stops the making and removal of
// every device node. Each request is answered within the bound (success, or
// "nrvctl" 8214), another user's GetStatus meanwhile; once the holder lets
// go, no krtcc device is left without a mounted disk, and the next Mount and
// Unmount work.
//
// The requests: the Mount of an ext4 and of a btrfs disk, a Create, an
// Unmount, an Add, a GetStatus of a mounted disk once the name cache is
// dropped, and the daemon's start, held at the image directory alone (its
// own "/proc/<pid>" is new at each start). The directories named in
// named_directories() are held for their requests even where a daemon's
// trace no longer passes through them ("not traced:" in the output). Left
// out: what the test itself needs to let go ("/tmp", "/run/nrvtest"), and
// another process's "/proc/<pid>". Each table writes its traced directories
// ("traced:") and a line for each case ("held-case:").
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "database/requests.h"
#include "disk_vm.h"
#include "foundation/nrvpath.h"
#include "lock_holders.h"
#include "session/bus_names.h"
#include "session/system_iface.h"
#include "testsupport/eventually.h"

#ifndef NRVTEST_STALL
#error "NRVTEST_STALL must name nrvtest_stall"
#endif

namespace nrvtest::vm {
namespace {

namespace fs = std::filesystem;
namespace sys = dbus_iface::system;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

constexpr char strace_program[] = "/usr/bin/strace";
// The daemon's bounded steps wait 10 s; a request's own work comes on top.
constexpr int bound_ms = 15000;
// A Create's file-system program runs as a bounded step of its own, given
// up on after the format's bound (a format takes time): the program waits
// on what its own look-ups meet (the loader's, its configuration's), and
// the Create is answered once it is given up on.
constexpr int format_bound_ms = 30000;
// Another user's GetStatus, once the request under the hold was answered.
constexpr int meanwhile_ms = 5000;
constexpr int held_answer = 8214;  // "nrvctl": held by another process

// --- Reading a trace ----------------------------------------------------------

// One line of strace: the call's name and its arguments at the top level.
struct traced_call {
    std::string name;
    std::vector<std::string> args;
};

bool parse_call(const std::string& line, traced_call& call)
{
    const std::size_t open = line.find('(');
    if (open == std::string::npos || open == 0)
        return false;
    call.name = line.substr(0, open);
    if (call.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
        return false;
    call.args.clear();
    std::string current;
    int depth = 0;
    bool quoted = false;
    auto push = [&] {
        const std::size_t first = current.find_first_not_of(' ');
        call.args.push_back(first == std::string::npos ? std::string() : current.substr(first));
        current.clear();
    };
    for (std::size_t i = open + 1; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            current += c;
            if (c == '\\' && i + 1 < line.size())
                current += line[++i];
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '(' || c == '{' || c == '[') {
            ++depth;
        } else if (c == ')' || c == '}' || c == ']') {
            if (depth == 0) {
                push();
                return true;
            }
            --depth;
        } else if (c == ',' && depth == 0) {
            push();
            continue;
        }
        current += c;
    }
    push();
    return true;
}

// A quoted argument's text (strace's escapes undone); nullopt for anything
// else, or a string strace cut short.
std::optional<std::string> string_of(const std::string& arg)
{
    if (arg.size() < 2 || arg.front() != '"' || arg.back() != '"')
        return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i + 1 < arg.size(); ++i) {
        if (arg[i] != '\\' || i + 2 >= arg.size()) {
            out += arg[i];
            continue;
        }
        const char e = arg[++i];
        if (e == 'x' && i + 2 < arg.size()) {
            out += static_cast<char>(std::stoi(arg.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (e >= '0' && e <= '7') {
            std::size_t n = 1;
            while (n < 3 && i + n + 1 < arg.size() && arg[i + n] >= '0' && arg[i + n] <= '7')
                ++n;
            out += static_cast<char>(std::stoi(arg.substr(i, n), nullptr, 8));
            i += n - 1;
        } else {
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
    }
    return out;
}

// The directory a descriptor argument names, as strace -y writes it
// ("7</var/nrvvd>", "AT_FDCWD</>"); cwd for a bare AT_FDCWD.
std::optional<std::string> directory_of(const std::string& arg, const std::string& cwd)
{
    const std::size_t open = arg.find('<');
    if (open != std::string::npos && arg.back() == '>') {
        const std::string path = arg.substr(open + 1, arg.size() - open - 2);
        if (!path.empty() && path.front() == '/')
            return path;
        return std::nullopt;
    }
    if (arg == "AT_FDCWD")
        return cwd;
    return std::nullopt;
}

// The calls that name a path from a descriptor: (descriptor, path)
// argument positions.
const std::map<std::string, std::vector<std::pair<int, int>>>& calls_at()
{
    static const std::map<std::string, std::vector<std::pair<int, int>>> calls{
        {"openat", {{0, 1}}},
        {"openat2", {{0, 1}}},
        {"newfstatat", {{0, 1}}},
        {"statx", {{0, 1}}},
        {"faccessat", {{0, 1}}},
        {"faccessat2", {{0, 1}}},
        {"readlinkat", {{0, 1}}},
        {"mkdirat", {{0, 1}}},
        {"mknodat", {{0, 1}}},
        {"unlinkat", {{0, 1}}},
        {"fchmodat", {{0, 1}}},
        {"fchmodat2", {{0, 1}}},
        {"fchownat", {{0, 1}}},
        {"utimensat", {{0, 1}}},
        {"name_to_handle_at", {{0, 1}}},
        {"open_tree", {{0, 1}}},
        {"fspick", {{0, 1}}},
        {"execveat", {{0, 1}}},
        {"mount_setattr", {{0, 1}}},
        {"renameat", {{0, 1}, {2, 3}}},
        {"renameat2", {{0, 1}, {2, 3}}},
        {"linkat", {{0, 1}, {2, 3}}},
        {"move_mount", {{0, 1}, {2, 3}}},
        {"symlinkat", {{1, 2}}},
    };
    return calls;
}

// The calls that name paths from the working directory: their positions.
const std::map<std::string, std::vector<int>>& calls_plain()
{
    static const std::map<std::string, std::vector<int>> calls{
        {"open", {0}},
        {"creat", {0}},
        {"stat", {0}},
        {"lstat", {0}},
        {"access", {0}},
        {"readlink", {0}},
        {"mkdir", {0}},
        {"rmdir", {0}},
        {"unlink", {0}},
        {"chmod", {0}},
        {"chown", {0}},
        {"lchown", {0}},
        {"truncate", {0}},
        {"statfs", {0}},
        {"chdir", {0}},
        {"chroot", {0}},
        {"execve", {0}},
        {"mount", {0, 1}},
        {"umount2", {0}},
        {"rename", {0, 1}},
        {"link", {0, 1}},
        {"symlink", {1}},
        {"mknod", {0}},
        {"utimes", {0}},
        {"getxattr", {0}},
        {"lgetxattr", {0}},
        {"setxattr", {0}},
        {"lsetxattr", {0}},
        {"listxattr", {0}},
        {"llistxattr", {0}},
        {"removexattr", {0}},
        {"lremovexattr", {0}},
        {"quotactl", {1}},
        {"swapon", {0}},
        {"inotify_add_watch", {1}},
        {"pivot_root", {0, 1}},
    };
    return calls;
}

// Calls that act on a last name that is a symbolic link itself.
bool keeps_last_link(const std::string& name, const std::string& line)
{
    static const std::set<std::string> calls{"lstat",        "readlink", "readlinkat", "unlink",    "unlinkat",
                                             "rmdir",        "rename",   "renameat",   "renameat2", "symlink",
                                             "symlinkat",    "lchown",   "lgetxattr",  "lsetxattr", "llistxattr",
                                             "lremovexattr", "link",     "mkdir",      "mkdirat"};
    return calls.count(name) != 0 || line.find("AT_SYMLINK_NOFOLLOW") != std::string::npos ||
           line.find("O_NOFOLLOW") != std::string::npos;
}

// Walks paths as the kernel walks them for the daemon's thread, and keeps
// every directory a name was looked up in. A symbolic link is followed where
// it leads (its directories on the way too); "/proc/self" is the daemon's.
// The links seen stay known, so that a trace read after a device went away
// is still walked through where its links led.
class path_walk {
public:
    void set_daemon(pid_t pid) { m_daemon = pid; }

    // Learns the links in these directories now (a device's, before its
    // removal).
    void learn_links_in(const std::string& directory)
    {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(directory, ec))
            link_of(entry.path().string());
    }

    // Walks path from start (a directory); gives where it ends.
    std::string walk(const std::string& start, const std::string& path, bool follow_last,
                     std::set<std::string>& directories, int depth = 0)
    {
        std::string at = !path.empty() && path.front() == '/' ? "/" : start;
        if (depth > 40)
            return at;
        std::vector<std::string> names;
        std::istringstream parts(path);
        for (std::string name; std::getline(parts, name, '/');)
            if (!name.empty() && name != ".")
                names.push_back(name);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == "..") {
                at = fs::path(at).parent_path().string();
                continue;
            }
            directories.insert(at);
            std::string next = at == "/" ? "/" + names[i] : at + "/" + names[i];
            const bool last = i + 1 == names.size();
            if (!last || follow_last) {
                if (const auto jump = magic_link(next)) {
                    next = *jump;
                } else if (const auto target = link_of(next)) {
                    next = walk(at, *target, true, directories, depth + 1);
                }
            }
            at = next;
        }
        return at;
    }

private:
    // A link of "/proc/<pid>" that jumps without a walk (fd, cwd, root,
    // exe): where it leads now.
    std::optional<std::string> magic_link(const std::string& path)
    {
        static const std::string proc = "/proc/";
        if (path.rfind(proc, 0) != 0)
            return std::nullopt;
        const std::string rest = path.substr(proc.size());
        const std::size_t slash = rest.find('/');
        if (slash == std::string::npos)
            return std::nullopt;
        const std::string what = rest.substr(slash + 1);
        const bool jumps = what == "cwd" || what == "root" || what == "exe" ||
                           (what.rfind("fd/", 0) == 0 && what.find('/', 3) == std::string::npos);
        if (!jumps)
            return std::nullopt;
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        if (ec || !target.is_absolute())
            return std::string("/");
        return target.string();
    }

    std::optional<std::string> link_of(const std::string& path)
    {
        if (path == "/proc/self")
            return std::to_string(m_daemon);
        if (path == "/proc/thread-self")
            return std::to_string(m_daemon) + "/task/" + std::to_string(m_daemon);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                m_links.erase(path);
                return std::nullopt;
            }
            std::error_code ec;
            const fs::path target = fs::read_symlink(path, ec);
            if (!ec)
                m_links[path] = target.string();
        }
        const auto known = m_links.find(path);
        if (known == m_links.end())
            return std::nullopt;
        return known->second;
    }

    pid_t m_daemon = 0;
    std::map<std::string, std::string> m_links;
};

// Every directory on the way of every path the trace's calls name.
std::set<std::string> directories_in(const std::vector<std::string>& lines, const std::string& cwd, path_walk& walker)
{
    std::set<std::string> directories;
    auto walk = [&](const std::string& start, const std::string& path, bool follow_last) {
        if (!path.empty())
            walker.walk(start, path, follow_last, directories);
    };
    for (const std::string& line : lines) {
        traced_call call;
        if (!parse_call(line, call))
            continue;
        const auto& args = call.args;
        const bool follow = !keeps_last_link(call.name, line);
        if (const auto at = calls_at().find(call.name); at != calls_at().end()) {
            for (const auto& [fd, path] : at->second) {
                if (path >= static_cast<int>(args.size()))
                    continue;
                const auto dir = directory_of(args[fd], cwd);
                const auto name = string_of(args[path]);
                if (dir && name)
                    walk(*dir, *name, follow);
            }
        } else if (const auto plain = calls_plain().find(call.name); plain != calls_plain().end()) {
            for (int i : plain->second) {
                if (i >= static_cast<int>(args.size()))
                    continue;
                const auto name = string_of(args[i]);
                // A mount's source may be a word ("tmpfs"), no path.
                if (name && (call.name != "mount" || name->rfind('/', 0) == 0))
                    walk(cwd, *name, follow);
            }
        } else if (call.name == "fsconfig" && args.size() > 3 && string_of(args[2]) == std::string("source")) {
            if (const auto name = string_of(args[3]); name && name->rfind('/', 0) == 0)
                walk(cwd, *name, true);
        }
        // A socket's address on the file system, and a btrfs device named
        // to the control device.
        const bool addressed =
            call.name == "connect" || call.name == "bind" || call.name == "sendto" || call.name == "sendmsg";
        const bool btrfs = call.name == "ioctl" && line.find("BTRFS_") != std::string::npos;
        for (const char* named : {"sun_path=\"", "name=\""}) {
            const std::string key = named;
            if (key == "name=\"" ? !btrfs : !addressed)
                continue;
            const std::size_t at = line.find(key);
            if (at == std::string::npos)
                continue;
            const std::size_t end = line.find('"', at + key.size());
            const std::string path = line.substr(at + key.size(), end - at - key.size());
            if (path.rfind('/', 0) == 0)
                walk(cwd, path, true);
        }
    }
    return directories;
}

// Whether an account other than root may list the directory: by its mode
// for others, or as a member of its group where that is not root's.
bool others_may_list(const std::string& directory, gid_t& group)
{
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    group = 0;
    if (st.st_mode & S_IROTH)
        return true;
    if ((st.st_mode & S_IRGRP) && st.st_gid != 0) {
        group = st.st_gid;
        return true;
    }
    return false;
}

bool under(const std::string& path, const std::string& top)
{
    return path == top || path.rfind(top + "/", 0) == 0;
}

// strace following one thread, its output in a file of the sandbox.
class thread_trace {
public:
    // Attaches to the thread; false when strace did not.
    bool attach(system_sandbox& box, pid_t tid, const std::string& file)
    {
        m_file = file;
        m_process = &box.start({strace_program, "-qq", "-y", "-s", "4096", "-o", file, "-p", std::to_string(tid)});
        const pid_t tracer = m_process->pid();
        return eventually([tid, tracer] { return tracer_of(tid) == tracer; }, milliseconds(answered_within_ms));
    }

    // Starts a program under strace, which follows its first thread alone.
    void run(system_sandbox& box, const std::vector<std::string>& argv, const std::string& file)
    {
        m_file = file;
        std::vector<std::string> traced{strace_program, "-qq", "-y", "-s", "4096", "-o", file};
        traced.insert(traced.end(), argv.begin(), argv.end());
        m_process = &box.start(traced);
    }
    sandbox_process& process() { return *m_process; }

    // Lets go of the thread (the program started so is ended by its signal
    // first); the trace's lines.
    std::vector<std::string> finish(int signal_to_program = 0)
    {
        if (signal_to_program != 0) {
            const pid_t traced = child_of(m_process->pid());
            if (traced > 0)
                ::kill(traced, signal_to_program);
        } else {
            m_process->signal(SIGINT);
        }
        m_process->wait(answered_within_ms);
        std::vector<std::string> lines;
        std::ifstream in(m_file);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    static pid_t tracer_of(pid_t tid)
    {
        std::ifstream status("/proc/" + std::to_string(tid) + "/task/" + std::to_string(tid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("TracerPid:", 0) == 0)
                return static_cast<pid_t>(std::stol(line.substr(10)));
        return 0;
    }

    static pid_t child_of(pid_t pid)
    {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        pid_t child = 0;
        children >> child;
        return child;
    }

private:
    std::string m_file;
    sandbox_process* m_process = nullptr;
};

// --- The table ----------------------------------------------------------------

enum class request { mount_ext4, mount_btrfs, create, unmount, add, status_dropped, start };

const char* name_of(request r)
{
    switch (r) {
    case request::mount_ext4:
        return "Mount of an ext4 disk";
    case request::mount_btrfs:
        return "Mount of a btrfs disk";
    case request::create:
        return "Create";
    case request::unmount:
        return "Unmount";
    case request::add:
        return "Add";
    case request::status_dropped:
        return "GetStatus of a mounted disk, name cache dropped";
    case request::start:
        return "start of the daemon";
    }
    return "?";
}

// Whether the request wants its disk mounted before it.
bool wants_mounted(request r)
{
    return r == request::unmount || r == request::status_dropped;
}

enum class cache { as_is, dropped };

struct hold {
    std::string directory;
    cache names = cache::as_is;
    bool listing_alone = false;  // "/dev": no mkdir

    std::string describe() const
    {
        return directory + (listing_alone ? " listed alone" : " listed, mkdir queued") +
               (names == cache::dropped ? ", name cache dropped" : ", name cache as it is");
    }
};

// The directories the issue names: each must be among the holds, whether the
// trace of this daemon passes through it or not, for the requests that
// reached it on the daemon that was first traced.
std::vector<std::string> named_directories(request r)
{
    const std::string images = nrvpath::vd_image_dir;
    switch (r) {
    case request::mount_ext4:
        return {"/", "/sys/block", "/sys/devices/virtual/block", "/sys/dev/block", images};
    case request::mount_btrfs:
        return {"/", "/sys/block", "/sys/devices/virtual/block", "/sys/dev/block", "/sys/fs/btrfs", images};
    case request::create:
        return {"/", images};
    case request::unmount:
        return {"/"};
    case request::add:
        return {"/"};
    case request::status_dropped:
        return {"/sys/block", "/sys/devices/virtual/block", "/sys/dev/block"};
    case request::start:
        return {images};
    }
    return {};
}

class HeldDirectories : public DiskVm {
protected:
    void SetUp() override
    {
        DiskVm::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(::access(strace_program, X_OK), 0)
            << strace_program << " is missing: scripts/install-deps.sh installs strace";
        m_drop = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(m_drop, 0) << std::strerror(errno);
        m_holder = box().sandbox().add_account("carol");
    }

    void TearDown() override
    {
        if (m_holders)
            m_holders->let_go();
        m_holders.reset();
        m_owner_session.reset();
        m_other_session.reset();
        if (m_drop >= 0)
            ::close(m_drop);
        // A daemon this test started (not the fixture's) ends with the
        // sandbox.
        DiskVm::TearDown();
    }

    // The whole table of one request.
    void run_table(request r);

private:
    void prepare_world(request r);
    // Create's user registered, Add's account and container made: a new
    // one for each of their requests.
    void prepare_fresh(request r);
    std::set<std::string> trace_request(request r);
    std::vector<hold> holds_for(request r, const std::set<std::string>& traced);
    void run_case(request r, const hold& h);

    // Sends the request; false when nothing could be sent.
    bool send_request(request r);
    // Its answer within limit_ms: empty text for success or the refusal,
    // what went wrong otherwise; answered false when none came.
    std::string await_request(request r, int limit_ms, bool& answered);

    void ensure_mounted(bool mounted);
    std::string owner_step(const dbus_iface::iface& method, const byte_vector& payload = {});

    // What a hold takes to set up; empty when held.
    std::string set_hold(const hold& h, bool& applies);

    // A session, or why there is none.
    std::unique_ptr<test_client> session_or_why(const disk_user& user, std::string& why)
    {
        try {
            return std::make_unique<test_client>(session_of(user));
        } catch (const std::exception& e) {
            why = e.what();
            return nullptr;
        }
    }
    // Waits until the bus has let the stopped daemon's name go.
    void name_let_go()
    {
        uid_t owner = 0;
        eventually([this, &owner] { return !box().sandbox().bus_uid(dbus::bus::server, owner); },
                   milliseconds(answered_within_ms));
    }

    std::string new_login(const char* prefix) { return prefix + std::to_string(++m_logins); }

    disk_user m_owner;  // the disk the requests act on
    disk_user m_other;  // alice: her GetStatus meanwhile
    account m_holder;
    byte_vector m_key;
    bool m_mounted = false;
    std::unique_ptr<test_client> m_owner_session;
    std::unique_ptr<test_client> m_other_session;
    std::unique_ptr<lock_holders> m_holders;
    sandbox_process* m_mkdir = nullptr;
    std::string m_mkdir_path;
    sandbox_process* m_daemon_now = nullptr;  // the running daemon, when not the fixture's
    disk_user m_fresh;                        // Create's and Add's user of the case
    int m_logins = 0;
    int m_traces = 0;
    int m_drop = -1;
    int m_unheld_ms = 0;
    path_walk m_walk;
    std::vector<std::string> m_summary;
};

std::string HeldDirectories::owner_step(const dbus_iface::iface& method, const byte_vector& payload)
{
    const client_answer answer = call(*m_owner_session, method, payload, answered_within_ms);
    return answer.ok ? std::string() : answer.describe();
}

void HeldDirectories::ensure_mounted(bool mounted)
{
    if (m_mounted == mounted)
        return;
    const std::string failed =
        mounted ? owner_step(sys::disk_manage::user::mount(), m_key) : owner_step(sys::disk_manage::user::unmount());
    ASSERT_EQ(failed, "") << (mounted ? "Mount" : "Unmount") << " of " << m_owner.who.login << " unheld";
    m_mounted = mounted;
}

void HeldDirectories::prepare_fresh(request r)
{
    if (r == request::create) {
        m_fresh = add_user(new_login("cara"));
    } else if (r == request::add) {
        const std::string login = new_login("adam");
        m_fresh = {box().sandbox().add_account(login), login + "'s password",
                   std::string(nrvpath::vd_image_dir) + "/" + login + ".img", ""};
        m_fresh.container = box().sandbox().write_own_file(box().admin(), login + ".container",
                                                           box().data().make_user_container(m_fresh.password));
    }
}

void HeldDirectories::prepare_world(request r)
{
    m_owner = add_user("erin");
    m_other = add_user("alice");
    const std::string type = r == request::mount_btrfs ? "btrfs" : "ext4";
    // btrfs asks for some 110 MiB at least.
    const std::uint64_t size = r == request::mount_btrfs ? std::uint64_t{160} << 20 : default_size;
    ASSERT_TRUE(create(m_owner.who.login, m_owner.image, type, size).ok) << "Create of erin's " << type << " disk";
    m_owner_session = std::make_unique<test_client>(session_of(m_owner));
    m_other_session = std::make_unique<test_client>(session_of(m_other));
    m_key = disk_key(*m_owner_session, m_owner.password);
    ASSERT_EQ(m_key.size(), 32u);
    m_walk.set_daemon(daemon().pid());
}

bool HeldDirectories::send_request(request r)
{
    const auto step = [](const dbus_iface::iface& method, const byte_vector& payload) {
        return std::vector<std::string>{"call", method.path(), method.interface(), method.method(),
                                        payload.empty() ? std::string("-") : hex(payload)};
    };
    switch (r) {
    case request::mount_ext4:
    case request::mount_btrfs:
        return m_owner_session->send(step(sys::disk_manage::user::mount(), m_key));
    case request::unmount:
        return m_owner_session->send(step(sys::disk_manage::user::unmount(), {}));
    case request::status_dropped:
        return m_owner_session->send(step(sys::disk_manage::user::get_status(), {}));
    case request::create:
        return admin().send(step(sys::disk_manage::admin::create(),
                                 Container::Disk(m_fresh.who.login, m_fresh.image, "ext4", default_size).serialize()));
    case request::add:
        return admin().send(
            step(sys::user_manage::admin::add(), Container::Profile(m_fresh.who.login, m_fresh.container).serialize()));
    case request::start:
        m_daemon_now = &box().launch();
        return true;
    }
    return false;
}

std::string HeldDirectories::await_request(request r, int limit_ms, bool& answered)
{
    answered = false;
    if (r == request::start) {
        answered = box().sandbox().wait_for_name(dbus::bus::server, limit_ms, m_daemon_now);
        return answered ? std::string() : "the daemon did not take its bus name";
    }
    test_client& client = r == request::create || r == request::add ? admin() : *m_owner_session;
    const client_answer answer = client.answer(limit_ms);
    answered = answer.error != -1;
    if (answer.ok || (answer.error == held_answer && answer.category == "nrvctl"))
        return "";
    return answer.describe();
}

std::set<std::string> HeldDirectories::trace_request(request r)
{
    const std::string file = "/run/nrvtest/trace-" + std::to_string(++m_traces);
    thread_trace trace;
    std::vector<std::string> lines;
    const auto began = steady::now();
    if (r == request::start) {
        stop_daemon();
        trace.run(box().sandbox(), {daemon_program(daemon_build::test)}, file);
        EXPECT_TRUE(box().sandbox().wait_for_name(dbus::bus::server, answered_within_ms, &trace.process()))
            << "the daemon under strace did not start: " << trace.process().err();
        m_unheld_ms = static_cast<int>(std::chrono::duration_cast<milliseconds>(steady::now() - began).count());
        m_walk.set_daemon(thread_trace::child_of(trace.process().pid()));
        lines = trace.finish(SIGTERM);
        name_let_go();
        start_daemon();
        m_owner_session = std::make_unique<test_client>(session_of(m_owner));
        m_other_session = std::make_unique<test_client>(session_of(m_other));
    } else {
        prepare_fresh(r);
        if (wants_mounted(r))
            ensure_mounted(true);
        else
            ensure_mounted(false);
        // Where its devices' links led, before an Unmount takes them away.
        for (const char* links : {"/sys/block", "/sys/class/block", "/sys/dev/block"})
            m_walk.learn_links_in(links);
        if (r == request::status_dropped) {
            EXPECT_EQ(::pwrite(m_drop, "2", 1, 0), 1) << std::strerror(errno);
        }
        if (!trace.attach(box().sandbox(), daemon().pid(), file)) {
            ADD_FAILURE() << "strace did not attach to the daemon's thread: " << trace.process().err();
            return {};
        }
        const auto sent = steady::now();
        EXPECT_TRUE(send_request(r));
        bool answered = false;
        const std::string failed = await_request(r, answered_within_ms, answered);
        m_unheld_ms = static_cast<int>(std::chrono::duration_cast<milliseconds>(steady::now() - sent).count());
        lines = trace.finish();
        EXPECT_EQ(failed, "") << name_of(r) << " unheld, under strace";
        if (r == request::mount_ext4 || r == request::mount_btrfs)
            m_mounted = true;
        if (r == request::unmount)
            m_mounted = false;
    }
    char cwd[4096] = "/";
    const std::string link = "/proc/" + std::to_string(daemon().pid()) + "/cwd";
    const ssize_t n = ::readlink(link.c_str(), cwd, sizeof(cwd) - 1);
    const std::string start = n > 0 ? std::string(cwd, static_cast<std::size_t>(n)) : std::string("/");
    std::set<std::string> traced = directories_in(lines, start, m_walk);
    std::ostringstream seen;
    for (const auto& d : traced)
        seen << " " << d;
    std::printf("traced: %s (%zu lines, %d ms):%s\n", name_of(r), lines.size(), m_unheld_ms, seen.str().c_str());
    return traced;
}

std::vector<hold> HeldDirectories::holds_for(request r, const std::set<std::string>& traced)
{
    std::set<std::string> directories;
    for (const auto& d : traced) {
        gid_t group = 0;
        // What the test itself needs to let go lies under "/tmp" and
        // "/run/nrvtest": held there, the holder's own release would queue.
        if (under(d, "/tmp") || under(d, "/run/nrvtest"))
            continue;
        // Another process's own entries ("/proc/<pid>" of a client) are not
        // the daemon's: the daemon's own is.
        if (d.rfind("/proc/", 0) == 0 && d.size() > 6 && std::isdigit(static_cast<unsigned char>(d[6])) &&
            !under(d, "/proc/" + std::to_string(daemon().pid())))
            continue;
        if (others_may_list(d, group))
            directories.insert(d);
    }
    // The start's own "/proc/<pid>" is new at each start: the image
    // directory alone is held for it.
    if (r == request::start) {
        EXPECT_TRUE(traced.count(nrvpath::vd_image_dir) != 0)
            << "the trace of the daemon's start does not pass through " << nrvpath::vd_image_dir;
        EXPECT_TRUE(traced.count("/") != 0) << "the trace of the daemon's start does not pass through /";
        directories = {nrvpath::vd_image_dir};
    }
    for (const auto& named : named_directories(r)) {
        if (traced.count(named) == 0)
            std::printf("not traced: %s does not pass through %s; held all the same\n", name_of(r), named.c_str());
        directories.insert(named);
    }
    std::vector<hold> holds;
    for (const auto& d : directories) {
        if (d == "/dev") {
            holds.push_back({d, cache::as_is, true});
            continue;
        }
        if (r != request::status_dropped)
            holds.push_back({d, cache::as_is, false});
        holds.push_back({d, cache::dropped, false});
    }
    return holds;
}

std::string HeldDirectories::set_hold(const hold& h, bool& applies)
{
    applies = true;
    account as = m_holder;
    gid_t group = 0;
    if (!others_may_list(h.directory, group)) {
        applies = false;
        return "";
    }
    if (group != 0)
        as.gid = group;
    // Her mkdir's own start (the program's look-ups) comes before the hold:
    // with the name cache dropped it would queue anywhere else.
    sandbox_process& warm = box().sandbox().start({"/bin/mkdir", "--version"}, as);
    warm.wait(answered_within_ms);
    m_holders = std::make_unique<lock_holders>(box().sandbox(), NRVTEST_STALL);
    std::string why;
    switch (m_holders->hold("list", h.directory, as, why)) {
    case lock_holders::outcome::held:
        break;
    case lock_holders::outcome::refused:
        applies = false;
        return "";
    case lock_holders::outcome::failed:
        return why;
    }
    if (!h.listing_alone) {
        m_mkdir_path = (h.directory == "/" ? std::string() : h.directory) + "/held-by-carol";
        m_mkdir = &box().sandbox().start({"/bin/mkdir", m_mkdir_path}, as);
        const std::string proc = "/proc/" + std::to_string(m_mkdir->pid());
        const bool queued = eventually(
            [&proc] {
                std::ifstream wchan(proc + "/wchan");
                std::string where;
                wchan >> where;
                return where == "filename_create";
            },
            milliseconds(answered_within_ms));
        if (!queued) {
            std::ifstream stack(proc + "/stack");
            const std::string where((std::istreambuf_iterator<char>(stack)), std::istreambuf_iterator<char>());
            return "carol's mkdir " + m_mkdir_path + " did not queue behind her listing (" +
                   (m_mkdir->running() ? "asleep in: " + where : "ended: " + m_mkdir->err()) + ")";
        }
    }
    if (h.names == cache::dropped && ::pwrite(m_drop, "2", 1, 0) != 1)
        return std::string("dropping the name cache: ") + std::strerror(errno);
    return "";
}

void HeldDirectories::run_case(request r, const hold& h)
{
    const std::string which = h.describe() + " / " + name_of(r);
    SCOPED_TRACE(which);
    // What the request needs before the hold: a look-up the test makes
    // itself would queue behind it too.
    prepare_fresh(r);
    if (r == request::start) {
        sandbox_process& running = m_daemon_now != nullptr ? *m_daemon_now : daemon();
        m_owner_session.reset();
        m_other_session.reset();
        running.signal(SIGTERM);
        ASSERT_NE(running.wait(answered_within_ms), sandbox_process::still_running) << "the daemon did not stop";
        name_let_go();
    }
    if (r != request::start) {
        ASSERT_NO_FATAL_FAILURE(ensure_mounted(wants_mounted(r)));
    }

    bool applies = true;
    const std::string not_held = set_hold(h, applies);
    if (!applies) {
        m_summary.push_back("skipped (others may not list it): " + which);
        m_holders.reset();
        if (r == request::start) {
            start_daemon();
            m_daemon_now = nullptr;
            m_owner_session = std::make_unique<test_client>(session_of(m_owner));
            m_other_session = std::make_unique<test_client>(session_of(m_other));
        }
        return;
    }
    ASSERT_EQ(not_held, "") << "the hold " << h.describe();

    const int limit_ms = (r == request::create ? format_bound_ms : 0) + bound_ms + 2 * m_unheld_ms;
    const auto sent = steady::now();
    ASSERT_TRUE(send_request(r));
    if (r != request::start) {
        ASSERT_TRUE(m_other_session->send({"call", sys::disk_manage::user::get_status().path(),
                                           sys::disk_manage::user::get_status().interface(),
                                           sys::disk_manage::user::get_status().method(), "-"}));
    }
    bool answered = false;
    const std::string wrong = await_request(r, limit_ms, answered);
    const long took = static_cast<long>(std::chrono::duration_cast<milliseconds>(steady::now() - sent).count());
    std::string other = "";
    if (r == request::start) {
        if (answered) {
            m_other_session = session_or_why(m_other, other);
            if (m_other_session) {
                const client_answer status = m_other_session->ask({"call", sys::disk_manage::user::get_status().path(),
                                                                   sys::disk_manage::user::get_status().interface(),
                                                                   sys::disk_manage::user::get_status().method(), "-"},
                                                                  meanwhile_ms);
                other = status.ok ? "" : status.describe();
            }
        }
    } else {
        // Behind a request not answered, hers is not either: said once.
        const client_answer status = m_other_session->answer(answered ? meanwhile_ms : 1);
        other = status.ok ? "" : answered ? status.describe() : "not answered either";
        if (!answered || status.error == -1) {
            // Read once everything let go, so the client stays in step.
            m_holders->let_go();
            bool late = false;
            if (!answered)
                await_request(r, answered_within_ms + 2 * m_unheld_ms, late);
            if (status.error == -1)
                m_other_session->answer(answered_within_ms);
        }
    }
    EXPECT_TRUE(answered) << which << ": not answered within " << limit_ms << " ms";
    EXPECT_EQ(wrong, "") << which << ": answered neither with success nor with \"nrvctl\" " << held_answer;
    if (r != request::start || answered) {
        EXPECT_EQ(other, "") << which << ": alice's GetStatus was not answered meanwhile";
    }
    m_summary.push_back(std::string(answered && wrong.empty() && other.empty() ? "PASS " : "FAIL ") + which +
                        (answered
                             ? ": answered in " + std::to_string(took) + " ms" + (wrong.empty() ? "" : ", " + wrong)
                             : ": not answered within " + std::to_string(limit_ms) + " ms") +
                        (other.empty() ? "" : "; alice: " + other));

    // The holder lets go; its mkdir then ends (refused, or made where it
    // may make it: taken away).
    EXPECT_TRUE(m_holders->let_go()) << which << ": the holder did not end once the server let go";
    m_holders.reset();
    if (m_mkdir != nullptr) {
        EXPECT_NE(m_mkdir->wait(answered_within_ms), sandbox_process::still_running);
        ::rmdir(m_mkdir_path.c_str());
        m_mkdir = nullptr;
    }
    if (r == request::start) {
        if (!answered) {
            EXPECT_TRUE(box().sandbox().wait_for_name(dbus::bus::server, answered_within_ms, m_daemon_now))
                << which << ": the daemon never took its bus name";
        }
        if (!m_daemon_now->running()) {
            start_daemon();
            m_daemon_now = nullptr;
        }
        m_owner_session = std::make_unique<test_client>(session_of(m_owner));
        m_other_session = std::make_unique<test_client>(session_of(m_other));
    }

    // What the request left: its mount (or none), and no krtcc device that
    // is not a mounted disk's, once the owner asked again.
    const client_answer status = call(*m_owner_session, sys::disk_manage::user::get_status(), {}, answered_within_ms);
    EXPECT_TRUE(status.ok) << which << ": erin's GetStatus once the holder let go: " << status.describe();
    m_mounted = mounts_on(mount_dir(m_owner.who.login)) > 0;
    const bool no_stray = eventually(
        [] {
            for (const auto& device : krtcc_devices()) {
                bool mounted = false;
                std::ifstream table("/proc/self/mountinfo");
                for (std::string line; std::getline(table, line);)
                    mounted = mounted || line.find(" /dev/" + device + " ") != std::string::npos;
                if (!mounted)
                    return false;
            }
            return true;
        },
        milliseconds(answered_within_ms));
    EXPECT_TRUE(no_stray) << which << ": a krtcc device is left that no mounted disk uses";
    if (r == request::create && mounts_on(mount_dir(m_fresh.who.login)) > 0)
        ADD_FAILURE() << which << ": Create left its disk mounted";

    // The next Mount and Unmount.
    if (m_mounted) {
        EXPECT_EQ(owner_step(sys::disk_manage::user::unmount()), "") << which << ": the next Unmount";
    }
    m_mounted = false;
    const std::string mounted = owner_step(sys::disk_manage::user::mount(), m_key);
    EXPECT_EQ(mounted, "") << which << ": the next Mount";
    m_mounted = mounted.empty();
    if (m_mounted && !wants_mounted(r)) {
        EXPECT_EQ(owner_step(sys::disk_manage::user::unmount()), "") << which << ": the Unmount after it";
        m_mounted = false;
    }
}

void HeldDirectories::run_table(request r)
{
    ASSERT_NO_FATAL_FAILURE(prepare_world(r));
    const std::set<std::string> traced = trace_request(r);
    ASSERT_FALSE(HasFailure()) << "the trace of " << name_of(r) << " failed";
    const std::vector<hold> holds = holds_for(r, traced);
    const auto began = steady::now();
    for (const hold& h : holds) {
        run_case(r, h);
        // A case whose set-up failed leaves nothing the next can trust.
        if (HasFatalFailure())
            break;
    }
    std::printf("held-table: %s, %zu cases, %ld s\n", name_of(r), holds.size(),
                static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(steady::now() - began).count()));
    for (const auto& line : m_summary)
        std::printf("held-case: %s\n", line.c_str());
    ensure_mounted(false);
}

TEST_F(HeldDirectories, MountOfAnExt4Disk)
{
    run_table(request::mount_ext4);
}

TEST_F(HeldDirectories, MountOfABtrfsDisk)
{
    run_table(request::mount_btrfs);
}

TEST_F(HeldDirectories, Create)
{
    run_table(request::create);
}

TEST_F(HeldDirectories, Unmount)
{
    run_table(request::unmount);
}

TEST_F(HeldDirectories, Add)
{
    run_table(request::add);
}

TEST_F(HeldDirectories, GetStatusOfAMountedDiskOutOfTheNameCache)
{
    run_table(request::status_dropped);
}

TEST_F(HeldDirectories, StartWithTheImageDirectoryHeld)
{
    run_table(request::start);
}

}  // namespace
}  // namespace nrvtest::vm
