// Whom a forced unmount ends: only the processes that run wholly as the
// disk's owner, whatever else holds the disk. A real ext4 image on a loop
// device stands in for the encrypting device, mounted in a private mount
// namespace on a tmpfs of the case's own; two accounts of the case's own
// are bound over "/etc/passwd" there, and the processes on the disk take
// their identities by number. The driver's control device is a stand-in,
// so nothing can reach a device of this machine's driver.
#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/user_entry.h"
#include "disk_devices.h"
#include "foundation/spawner.h"
#include "krtcc_device.h"
#include "loop_device.h"
#include "loop_endings.h"
#include "mount_ops.h"
#include "mount_table.h"
#include "process_ending.h"
#include "stop_session_handler.h"
#include "testsupport/eventually.h"
#include "testsupport/logged_warnings.h"
#include "testsupport/mount_sandbox.h"
#include "testsupport/stalled_fuse.h"
#include "testsupport/waiting_child.h"

namespace {

// The two accounts of the case, as "/etc/passwd" names them there.
constexpr uid_t owner_uid = 61731;
constexpr uid_t other_uid = 61732;
constexpr const char* owner_login = "nrvkill-owner";
constexpr const char* other_login = "nrvkill-other";

// The identity a process on the disk runs with: real, effective and saved
// user ids, and a file-system id set apart from the effective one (-1:
// the effective one, as the kernel keeps it).
struct identity {
    uid_t real;
    uid_t effective;
    uid_t saved;
    int fs = -1;
};

// The driver's control device as a host without it answers; nothing is
// sent anywhere.
struct control_stand_in {
    static int open(const char*, int) { return 1000; }
    static int ioctl(int, unsigned long, unsigned long)
    {
        errno = ENODEV;
        return -1;
    }
    static int close(int) { return 0; }
};

// Room for exactly `slots` more descriptors in this process, by its soft
// limit, while the object lives: what a daemon whose other requests hold
// the rest has left for an ending.
class descriptor_room {
public:
    explicit descriptor_room(int slots)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        int free = 0;
        rlim_t limit = 0;
        for (int fd = 0;; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1)
                continue;
            if (free == slots) {
                limit = static_cast<rlim_t>(fd);
                break;
            }
            ++free;
        }
        const rlimit cut{limit, m_saved.rlim_max};
        m_set = ::setrlimit(RLIMIT_NOFILE, &cut) == 0;
    }
    ~descriptor_room() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    descriptor_room(const descriptor_room&) = delete;
    descriptor_room& operator=(const descriptor_room&) = delete;

    bool set() const { return m_set; }

private:
    rlimit m_saved{};
    bool m_set = false;
};

class ForcedUnmountOwner : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for loop devices, mounts and other identities";
        m_control =
            krtcc_detail::set_control_ops({control_stand_in::open, control_stand_in::ioctl, control_stand_in::close});
        m_control_set = true;
        std::error_code ec;
        ASSERT_TRUE(m_sandbox.enter(ec)) << ec.message();
        char templ[] = "/tmp/nrv-forced-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        m_root = templ;
        ASSERT_TRUE(m_sandbox.mount_tmpfs(m_root, "size=32m,mode=0755", ec)) << ec.message();
        ASSERT_NO_FATAL_FAILURE(bind_accounts());
        ASSERT_NO_FATAL_FAILURE(mount_disk());
    }

    void TearDown() override
    {
        for (pid_t pid : m_children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!m_target.empty())
            ::umount2(m_target.c_str(), MNT_DETACH);
        if (m_device.used()) {
            std::error_code ignored;
            m_device.drop(ignored);
        }
        m_sandbox.unmount_all();
        if (!m_root.empty())
            ::rmdir(m_root.c_str());
        if (m_control_set)
            krtcc_detail::set_control_ops(m_control);
    }

    void bind_accounts()
    {
        std::ifstream machine("/etc/passwd");
        std::stringstream lines;
        lines << machine.rdbuf();
        const std::string passwd = m_root + "/passwd";
        std::ofstream(passwd) << lines.str() << owner_login << ":x:" << owner_uid << ":" << owner_uid
                              << "::/nonexistent:/usr/sbin/nologin\n"
                              << other_login << ":x:" << other_uid << ":" << other_uid
                              << "::/nonexistent:/usr/sbin/nologin\n";
        std::error_code ec;
        ASSERT_TRUE(m_sandbox.bind(passwd, "/etc/passwd", true, ec)) << ec.message();
    }

    // The disk: an ext4 image on a loop device, mounted on <root>/disk with
    // the daemon's flags; its root and a file in it open to everyone, so
    // that a process of any account can work in it.
    void mount_disk()
    {
        const std::string image = m_root + "/disk.img";
        const int fd = ::open(image.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::ftruncate(fd, 16 << 20), 0);
        ::close(fd);
        Spawner mkfs("/sbin/mkfs.ext4");
        mkfs.argv({"-q", "-F", image.c_str()}).setflags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
        GError* error = nullptr;
        ASSERT_TRUE(mkfs.spawn_sync(&error));
        ASSERT_EQ(mkfs.get_exit_status(), std::make_pair(Spawner::SignalType::exited, 0));
        std::error_code ec;
        m_device = sys::LoopDevice::attach_free(image, ec);
        ASSERT_TRUE(m_device.used()) << ec.message();
        const std::string target = m_root + "/disk";
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        ASSERT_EQ(sys::mount(m_device.get_device_name(), target, "ext4"), 0);
        m_target = target;
        ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
        std::ofstream(file()) << "held";
        ASSERT_EQ(::chmod(file().c_str(), 0666), 0);
    }

    std::string file() const { return m_target + "/held"; }

    // A process that works inside the disk (or only holds its file open)
    // with the identity, and waits there; -1 when it could not.
    pid_t start_on_disk(const identity& as, bool inside)
    {
        const std::string dir = m_target;
        const std::string held = file();
        return nrvtest::start_waiting_child(
            [&] {
                const bool set = ::setgroups(0, nullptr) == 0 && ::setresgid(as.real, as.effective, as.saved) == 0 &&
                                 ::setresuid(as.real, as.effective, as.saved) == 0;
                if (set && as.fs >= 0)
                    ::setfsuid(static_cast<uid_t>(as.fs));
                const bool there = inside ? ::chdir(dir.c_str()) == 0 : ::open(held.c_str(), O_RDONLY) >= 0;
                return set && there;
            },
            m_children);
    }

    // The signal that ended the child (reaped), 0 while it still runs after
    // a few seconds, -1 when it is no child.
    int ended_by(pid_t pid)
    {
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            const pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid) {
                std::erase(m_children, pid);
                return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            }
            if (got != 0)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

    bool running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

    // A copy of a program of the build in the case's tmpfs, root's, with
    // the mode: reachable by every account, and set-user where asked.
    std::string install(const std::string& program, mode_t mode)
    {
        const std::string copy = m_root + "/" + std::filesystem::path(program).filename().string();
        std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(::chmod(copy.c_str(), mode), 0);
        return copy;
    }

    // A program run with the identity in dir, its standard input and
    // output pipes whose other ends come back in in and out; -1 when it
    // could not be started.
    pid_t start_program(const identity& as, const std::string& dir, const std::vector<std::string>& argv, int& in,
                        int& out)
    {
        int to[2];
        int from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0)
            return -1;
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const bool set = ::setgroups(0, nullptr) == 0 && ::setresgid(as.real, as.effective, as.saved) == 0 &&
                             ::setresuid(as.real, as.effective, as.saved) == 0;
            if (!set || ::chdir(dir.c_str()) != 0 || ::dup2(to[0], 0) != 0 || ::dup2(from[1], 1) != 1)
                ::_exit(126);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        in = to[1];
        out = from[0];
        if (pid > 0)
            m_children.push_back(pid);
        return pid;
    }

    // Whether the line comes out of fd within a minute.
    static bool says(int fd, const std::string& line)
    {
        std::string heard;
        pollfd wait{fd, POLLIN, 0};
        while (heard.find('\n') == std::string::npos && ::poll(&wait, 1, 60000) == 1) {
            char buffer[64];
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            heard.append(buffer, static_cast<std::size_t>(n));
        }
        return heard == line + "\n";
    }

    // The four user ids of "/proc/<pid>/status", as written there.
    static std::string uids_of(pid_t pid)
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) == 0)
                return line.substr(4);
        }
        return "";
    }

    void end(pid_t pid)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::erase(m_children, pid);
    }

    bool mounted_read_only()
    {
        std::error_code ec;
        struct statvfs fs {};
        return sys::is_mount_point(m_target, ec) && ::statvfs(m_target.c_str(), &fs) == 0 &&
               (fs.f_flag & ST_RDONLY) != 0;
    }

    nrvtest::mount_sandbox m_sandbox;
    krtcc_detail::control_ops m_control{};
    bool m_control_set = false;
    std::string m_root;
    std::string m_target;
    sys::LoopDevice m_device;
    std::vector<pid_t> m_children;
};

// A process ends only when every one of its user ids is the owner's: one
// with any other (a set-user program the owner started, root acting for
// her a moment, another account given a descriptor) is no process of hers
// to end. Nor does it keep the disk on her directory, or make it read-only
// for her: the mount is taken off, and its file system lives on, writable,
// for those processes alone until they let go of it.
TEST_F(ForcedUnmountOwner, EndsOnlyProcessesRunningWhollyAsTheOwner)
{
    struct row {
        const char* what;
        identity as;
        bool inside;
        bool ends;
    };
    const row rows[] = {
        {"the owner's, working inside", {owner_uid, owner_uid, owner_uid}, true, true},
        {"the owner's, holding a file", {owner_uid, owner_uid, owner_uid}, false, true},
        {"another account's, working inside", {other_uid, other_uid, other_uid}, true, false},
        {"another account's, holding a file", {other_uid, other_uid, other_uid}, false, false},
        {"root's, working inside", {0, 0, 0}, true, false},
        {"root's, holding a file", {0, 0, 0}, false, false},
        {"a set-user program the owner started", {owner_uid, 0, 0}, false, false},
        {"root acting as the owner for a moment", {0, owner_uid, 0}, false, false},
        {"root with the owner's files identity", {0, 0, 0, static_cast<int>(owner_uid)}, false, false},
        {"the owner's, keeping another saved id", {owner_uid, owner_uid, other_uid}, false, false},
    };
    std::vector<pid_t> pids;
    for (const row& r : rows) {
        pids.push_back(start_on_disk(r.as, r.inside));
        ASSERT_GT(pids.back(), 0) << r.what;
    }

    std::error_code ec;
    EXPECT_TRUE(sys::force_unmount(m_device.get_device_name(), m_target, owner_uid, ec)) << ec.message();
    EXPECT_FALSE(ec) << ec.message();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        if (rows[i].ends)
            EXPECT_NE(ended_by(pids[i]), 0);
        else
            EXPECT_TRUE(running(pids[i]));
    }
    EXPECT_FALSE(sys::is_mount_point(m_target, ec));
    // The file system as another account's process inside it sees it.
    const std::string theirs = "/proc/" + std::to_string(pids[2]) + "/cwd";
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(theirs.c_str(), &fs), 0) << std::strerror(errno);
    EXPECT_EQ(fs.f_flag & ST_RDONLY, 0u) << "the file system was made read-only";
    EXPECT_TRUE(disk_devices::held(m_device.get_device_name()));

    // Once the others have let go, nothing holds the device any more.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        if (!rows[i].ends)
            end(pids[i]);
    }
    EXPECT_TRUE(nrvtest::eventually([this] { return !disk_devices::held(m_device.get_device_name()); }));
    m_target.clear();
}

// The real user id of whoever sent the first SIGTERM, written by the
// handler of a process on the disk to this pipe before it ends.
int sender_report = -1;

void report_sender(int, siginfo_t* info, void*)
{
    const uint32_t uid = info->si_uid;
    [[maybe_unused]] const ssize_t n = ::write(sender_report, &uid, sizeof uid);
    ::_exit(0);
}

// A signal to a process is checked against its real and saved user ids:
// were the daemon's real id the owner's while it signals as her, any
// process of hers could stop or kill the daemon in that moment (a loop
// sending SIGSTOP), and hold its one thread from every other account. Her
// process on the disk is signalled by a sender whose real id is none of
// hers, and still ends.
TEST_F(ForcedUnmountOwner, WhileSignallingAsTheOwnerTheDaemonIsNoneOfHersToSignal)
{
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    sender_report = report[1];
    const std::string dir = m_target;
    const pid_t pid = nrvtest::start_waiting_child(
        [&] {
            struct sigaction action {};
            action.sa_sigaction = report_sender;
            action.sa_flags = SA_SIGINFO;
            return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::setgroups(0, nullptr) == 0 &&
                   ::setresgid(owner_uid, owner_uid, owner_uid) == 0 &&
                   ::setresuid(owner_uid, owner_uid, owner_uid) == 0 && ::chdir(dir.c_str()) == 0;
        },
        m_children);
    ::close(report[1]);
    ASSERT_GT(pid, 0);

    std::error_code ec;
    EXPECT_TRUE(sys::force_unmount(m_device.get_device_name(), m_target, owner_uid, ec)) << ec.message();
    uint32_t sender = 0;
    pollfd came{report[0], POLLIN, 0};
    const bool reported =
        ::poll(&came, 1, 5000) == 1 && ::read(report[0], &sender, sizeof sender) == static_cast<ssize_t>(sizeof sender);
    ::close(report[0]);
    ASSERT_TRUE(reported) << "no SIGTERM came";
    EXPECT_EQ(ended_by(pid), 0) << "ended by a signal, not by its handler";
    EXPECT_NE(sender, owner_uid) << "the daemon's real id was hers while it signalled";
    EXPECT_NE(sender, 0u) << "signalled as root";
    if (!sys::is_mount_point(m_target, ec))
        m_target.clear();
}

// The daemon is never dumpable; sending her processes their signals with
// her user id is a change of credentials, after which the kernel sets the
// flag to the machine's setting: the daemon's is back when its ids are.
// The flag taken here is 1, which no change of credentials gives where
// fs.suid_dumpable is 0, as on most machines: only a flag put back is
// still 1 afterwards.
TEST_F(ForcedUnmountOwner, SignallingAsTheOwnerLeavesTheDaemonAsDumpableAsItWas)
{
    const pid_t own = start_on_disk({owner_uid, owner_uid, owner_uid}, true);
    ASSERT_GT(own, 0);
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
    std::error_code ec;
    const bool unmounted = sys::force_unmount(m_device.get_device_name(), m_target, owner_uid, ec);
    const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    EXPECT_TRUE(unmounted) << ec.message();
    EXPECT_NE(ended_by(own), 0) << "never signalled";
    EXPECT_EQ(dumpable, 1);
    if (!sys::is_mount_point(m_target, ec))
        m_target.clear();
}

// The close of the owner's session, as the daemon runs it: the disk is
// named by its entry's login. A root process and another account's holding
// files on the disk survive, and keep its file system alive, but not on
// her directory: the disk is unmounted for her and its devices kept. Her
// own process that cannot be ended (here: one of hers while the entry's
// login names no account, or names root, so that none is hers to end)
// keeps the disk mounted, and the close says why.
TEST_F(ForcedUnmountOwner, TheCloseOfTheOwnersSessionSparesOthersProcesses)
{
    const pid_t own = start_on_disk({owner_uid, owner_uid, owner_uid}, true);
    const pid_t others = start_on_disk({other_uid, other_uid, other_uid}, false);
    const pid_t roots = start_on_disk({0, 0, 0}, false);
    ASSERT_GT(own, 0);
    ASSERT_GT(others, 0);
    ASSERT_GT(roots, 0);

    db::UserEntry entry(1);
    entry.set_name(owner_login);
    db::DiskEntry& disk = entry.disk();
    disk.set_mount_directory(m_target);
    disk.set_status(DiskStateInfo::mounted);
    disk.state().set_mount(true);
    const std::string encrypting = m_device.get_device_name();
    disk.state().set_krtcc_device_name(encrypting);
    std::error_code ec;
    try_force_unmount_user_disk(entry, ec);

    EXPECT_NE(ended_by(own), 0);
    EXPECT_TRUE(running(others));
    EXPECT_TRUE(running(roots));
    EXPECT_FALSE(sys::is_mount_point(m_target, ec));
    EXPECT_FALSE(disk.state().is_mounted());
    EXPECT_EQ(disk.get_status(), DiskStateInfo::unmounted);
    EXPECT_TRUE(disk_devices::kept(disk.state())) << "a device was released under a live file system";
    EXPECT_EQ(disk.state().get_krtcc_device_name(), encrypting);
    end(others);
    end(roots);
    EXPECT_TRUE(nrvtest::eventually([&encrypting] { return !disk_devices::held(encrypting); }));
}

// An entry whose login names no account has no process to end; nor has one
// named root, whose processes are the system's own: what runs on the disk
// under that name is nobody's to end, and holds the disk as a process of
// another account does.
TEST_F(ForcedUnmountOwner, TheCloseOfAnEntryWithoutAnOwnerEndsNothing)
{
    for (const char* login : {"nrvkill-nobody", "root"}) {
        SCOPED_TRACE(login);
        std::error_code unread;
        if (!sys::is_mount_point(m_target, unread)) {
            ASSERT_EQ(sys::mount(m_device.get_device_name(), m_target, "ext4"), 0);
        }
        const pid_t again = start_on_disk({owner_uid, owner_uid, owner_uid}, true);
        ASSERT_GT(again, 0);
        db::UserEntry entry(1);
        entry.set_name(login);
        db::DiskEntry& disk = entry.disk();
        disk.set_mount_directory(m_target);
        disk.set_status(DiskStateInfo::mounted);
        disk.state().set_mount(true);
        disk.state().set_krtcc_device_name(m_device.get_device_name());
        std::error_code ec;
        try_force_unmount_user_disk(entry, ec);
        EXPECT_TRUE(running(again));
        EXPECT_FALSE(sys::is_mount_point(m_target, ec));
        EXPECT_FALSE(disk.state().is_mounted());
        end(again);
        EXPECT_TRUE(nrvtest::eventually([this] { return !disk_devices::held(m_device.get_device_name()); }));
    }
}

// A process held in the kernel holds whatever lock it waits under: its
// address space's (a read of its own memory that faults in a page of a
// FUSE file whose server never answers, with a second thread queued to map
// memory) or an epoll instance's (a FUSE file added to it, whose poll is
// never answered). A read of such a process's /proc files waits with it,
// uninterruptibly: the forced unmount and the close of the owner's session
// must answer all the same. Another account's such process is none of the
// disk's business; the owner's own, working inside her disk, leaves the
// disk busy and is named in the log; one of hers outside it does not keep
// the disk. (Where her process's files do not answer at all, Debian 12's
// kernel reading mappings under the address space's lock, the VM's cases
// show it named.)
TEST_F(ForcedUnmountOwner, AProcessHeldInTheKernelNeverHoldsTheUnmountOrTheClose)
{
    ASSERT_TRUE(nrvtest::record_warnings());
    const std::string stall = install(NRVTEST_STALL, 0755);
    struct row {
        const char* what;
        const char* mode;
        identity as;
        bool inside;
    };
    const identity others{other_uid, other_uid, other_uid};
    const identity hers{owner_uid, owner_uid, owner_uid};
    const row rows[] = {
        {"another account's, its address space locked", "memory", others, false},
        {"another account's, an epoll instance locked", "epoll", others, false},
        {"the owner's inside the disk, its address space locked", "memory", hers, true},
        {"the owner's inside the disk, an epoll instance locked", "epoll", hers, true},
        {"the owner's outside the disk, an epoll instance locked", "epoll", hers, false},
        {"the owner's outside the disk, its address space locked", "memory", hers, false},
    };
    const std::string encrypting = m_device.get_device_name();
    const std::string target = m_target;
    const std::function<bool(std::error_code&)> ways[] = {
        [&](std::error_code& ec) { return sys::force_unmount(encrypting, target, owner_uid, ec); },
        [&](std::error_code& ec) {
            db::UserEntry entry(1);
            entry.set_name(owner_login);
            entry.disk().set_mount_directory(target);
            entry.disk().set_status(DiskStateInfo::mounted);
            entry.disk().state().set_mount(true);
            entry.disk().state().set_krtcc_device_name(encrypting);
            try_force_unmount_user_disk(entry, ec);
            return !entry.disk().state().is_mounted();
        },
    };
    const std::string held = m_root + "/fuse";
    ASSERT_EQ(::mkdir(held.c_str(), 0755), 0);
    for (std::size_t way = 0; way < std::size(ways); ++way) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(way == 0 ? "ForceUnmount: " : "Close: ") + r.what);
            nrvtest::stalled_fuse fuse(held);
            int in = -1;
            int out = -1;
            const pid_t pid = start_program(r.as, r.inside ? m_target : "/", {stall, r.mode, fuse.file()}, in, out);
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(says(out, "stalled"));
            ::close(in);
            ::close(out);
            nrvtest::logged_warnings().clear();
            std::error_code ec;
            auto done = std::async(std::launch::async, [&] { return ways[way](ec); });
            const bool answered = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
            // Whatever waits on the file system comes free once it goes.
            if (!answered)
                fuse.release();
            const bool unmounted = done.get();
            EXPECT_TRUE(answered) << "no answer within 30 s";
            std::string warnings;
            for (const std::string& line : nrvtest::logged_warnings())
                warnings += line + "\n";
            if (r.inside) {
                EXPECT_FALSE(unmounted);
                EXPECT_EQ(ec, std::error_code(EBUSY, std::generic_category())) << ec.message();
                EXPECT_TRUE(mounted_read_only());
            } else {
                EXPECT_TRUE(unmounted) << ec.message();
                EXPECT_FALSE(sys::is_mount_point(m_target, ec));
            }
            const bool named = warnings.find(" " + std::to_string(pid)) != std::string::npos;
            if (r.inside) {
                EXPECT_TRUE(named) << warnings;
            } else if (r.as.real == other_uid) {
                EXPECT_FALSE(named) << warnings;
            }
            fuse.release();
            end(pid);
            if (!sys::is_mount_point(m_target, ec))
                ASSERT_EQ(sys::mount(encrypting, m_target, "ext4"), 0);
            else
                ASSERT_EQ(::mount(nullptr, m_target.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr), 0);
        }
    }
}

// The process a pidfd of pid's refers to, by its "Pid:" in the fdinfo; 0
// when it cannot be read.
pid_t pidfd_target(pid_t pid, unsigned long long fd)
{
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("Pid:", 0) == 0)
            return static_cast<pid_t>(std::atoi(line.c_str() + 4));
    }
    return 0;
}

// Runs work in a child process of its own, traced: the kernel stops it
// before each SIGKILL it sends through a pidfd (a seccomp filter of the
// child's), and at the first stop whose pidfd is victim's at_kill runs
// here (SIGKILLs to others, such as the scanners the child ends, go by);
// then the child goes on. The child's exit status, 128 + the signal that
// ended it, or -1.
int stopped_before_the_first_kill(const std::function<int()>& work, pid_t victim, const std::function<void()>& at_kill,
                                  bool& stopped)
{
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        char byte;
        if (::read(go[0], &byte, 1) != 1)
            ::_exit(120);
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGKILL, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(121);
        ::_exit(work());
    }
    ::close(go[0]);
    if (child < 0 || ::ptrace(PTRACE_SEIZE, child, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL) != 0) {
        ::close(go[1]);
        return -1;
    }
    [[maybe_unused]] const ssize_t sent = ::write(go[1], "g", 1);
    ::close(go[1]);
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, __WALL) != child)
            return -1;
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            return 128 + WTERMSIG(status);
        int pass = WSTOPSIG(status);
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
            pass = 0;
            user_regs_struct registers{};
            if (!stopped && ::ptrace(PTRACE_GETREGS, child, nullptr, &registers) == 0 &&
                pidfd_target(child, registers.rdi) == victim) {
                stopped = true;
                at_kill();
            }
        } else if (status >> 16 == PTRACE_EVENT_STOP) {
            pass = 0;
        }
        ::ptrace(PTRACE_CONT, child, nullptr, pass);
    }
}

// A process of hers is on the disk when the scan reads its user ids; before
// the SIGKILL goes out it runs a set-user program that takes root wholly,
// as a privilege tool does for the command it runs. She could not kill it
// now, so neither may the daemon: it lives on, and the disk it holds stays
// mounted and busy.
TEST_F(ForcedUnmountOwner, AProcessThatTookRootAfterTheScanIsNotKilled)
{
    const std::string take_root = install(NRVTEST_TAKE_ROOT, 04755);
    int in = -1;
    int out = -1;
    // SIGTERM ignored, as the shell passes it on to what it runs: the
    // first round's signal leaves it there for the kill. It says so once
    // it is.
    const pid_t pid =
        start_program({owner_uid, owner_uid, owner_uid}, m_target,
                      {"/bin/sh", "-c", "trap '' TERM; echo ready; read go; exec '" + take_root + "'"}, in, out);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(says(out, "ready"));

    const std::string encrypting = m_device.get_device_name();
    const std::string target = m_target;
    bool stopped = false;
    std::string uids_at_kill;
    const int status = stopped_before_the_first_kill(
        [&] {
            std::error_code ec;
            if (sys::force_unmount(encrypting, target, owner_uid, ec))
                return 0;
            return ec == std::error_code(EBUSY, std::generic_category()) ? 1 : 2;
        },
        pid,
        [&] {
            [[maybe_unused]] const ssize_t n = ::write(in, "\n", 1);
            if (says(out, "root"))
                uids_at_kill = uids_of(pid);
        },
        stopped);

    EXPECT_TRUE(stopped) << "no SIGKILL was sent to it";
    EXPECT_EQ(uids_at_kill, "\t0\t0\t0\t0");
    EXPECT_TRUE(running(pid)) << "killed although the owner could not kill it";
    EXPECT_EQ(status, 1) << "0: unmounted; 1: busy; else another answer";
    EXPECT_TRUE(mounted_read_only());
    ::close(in);
    ::close(out);
}

// An ending begun when the daemon has no descriptor to spare for its epoll
// instance or its timer cannot run: it is over at once, with the error,
// and its request hears so from the loop's next turn. Nothing waits on a
// descriptor that was never made, and a later request for the same disk
// is no party to the one that could not start: it runs an ending of its
// own.
TEST_F(ForcedUnmountOwner, AnEndingThatCannotStartIsOverAtOnceThroughTheLoop)
{
    // The loop's own descriptors exist before the room is cut.
    GMainContext* context = g_main_context_default();
    while (g_main_context_iteration(context, FALSE)) {
    }
    const std::string device = m_device.get_device_name();
    struct row {
        const char* what;
        int room;
    };
    const row rows[] = {
        {"without room for its epoll instance", 0},
        {"without room for its timer", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const pid_t pid = start_on_disk({owner_uid, owner_uid, owner_uid}, true);
        ASSERT_GT(pid, 0);
        loop_endings endings;
        int failed = 0;
        int after = 0;
        std::error_code error;
        std::error_code later_error;
        {
            descriptor_room room(r.room);
            ASSERT_TRUE(room.set());
            endings.run(1, owner_login, device, owner_uid, [&](const sys::ending_outcome& outcome) {
                ++failed;
                error = outcome.error;
            });
        }
        EXPECT_EQ(failed, 0) << "answered from inside the request";
        endings.run(1, owner_login, device, owner_uid, [&](const sys::ending_outcome& outcome) {
            ++after;
            later_error = outcome.error;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while ((failed == 0 || after == 0) && std::chrono::steady_clock::now() < until) {
            if (!g_main_context_iteration(context, FALSE))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(failed, 1) << "the ending that could not start never ended";
        EXPECT_EQ(error, std::make_error_code(std::errc::too_many_files_open)) << error.message();
        EXPECT_EQ(after, 1) << "the later request waited on the ending that could not start";
        EXPECT_FALSE(later_error) << later_error.message();
        EXPECT_NE(ended_by(pid), 0) << "the later request's ending did not end her process";
    }
}

// A process of hers on the disk whose pidfd could not reach the daemon (no
// room for it) cannot be signalled: that is an error of the ending, and the
// log names it, never a process quietly left running.
TEST_F(ForcedUnmountOwner, APidfdThatDoesNotArriveIsAnErrorNamedInTheLog)
{
    ASSERT_TRUE(nrvtest::record_warnings());
    const pid_t pid = start_on_disk({owner_uid, owner_uid, owner_uid}, true);
    ASSERT_GT(pid, 0);
    const std::string device = m_device.get_device_name();
    sys::ending_outcome outcome;
    // The kernel's files the daemon holds open from its start.
    std::error_code unread;
    sys::read_mount_table(unread);
    ASSERT_FALSE(unread) << unread.message();
    {
        // Its epoll instance and timer, the scanner's socket and pidfd.
        descriptor_room room(4);
        ASSERT_TRUE(room.set());
        outcome = sys::end_processes(device, owner_uid);
    }
    EXPECT_EQ(outcome.error, std::make_error_code(std::errc::too_many_files_open)) << outcome.error.message();
    EXPECT_TRUE(running(pid));
    nrvtest::logged_warnings().clear();
    std::error_code ec;
    EXPECT_FALSE(sys::unmount_ended(device, m_target, outcome, ec));
    EXPECT_EQ(ec, std::error_code(EBUSY, std::generic_category())) << ec.message();
    std::string warnings;
    for (const std::string& line : nrvtest::logged_warnings())
        warnings += line + "\n";
    EXPECT_NE(warnings.find(" " + std::to_string(pid)), std::string::npos) << warnings;
}

}  // namespace

// Every request for her disk while its ending runs waits on that ending, as
// many as she makes; each is then answered with what it does once the
// ending is over (an unmount tried, her processes still on the disk named
// in the log). Those answers take a turn of the loop each: however many of
// them she makes wait, every other request is served between two of them.
TEST_F(ForcedUnmountOwner, TheRequestsWaitingOnAnEndingAreAnsweredATurnOfTheLoopEach)
{
    GMainContext* context = g_main_context_default();
    while (g_main_context_iteration(context, FALSE)) {
    }
    const pid_t pid = start_on_disk({owner_uid, owner_uid, owner_uid}, true);
    ASSERT_GT(pid, 0);
    // Another request of the loop's, due at every turn at the priority of
    // the bus's: it counts them.
    int turns = 0;
    const guint other = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer count) -> gboolean {
            ++*static_cast<int*>(count);
            return G_SOURCE_CONTINUE;
        },
        &turns, nullptr);
    constexpr std::size_t waiting = 4;
    std::vector<int> answered_at;
    {
        loop_endings endings;
        for (std::size_t i = 0; i < waiting; ++i) {
            endings.run(1, owner_login, m_device.get_device_name(), owner_uid,
                        [&](const sys::ending_outcome&) { answered_at.push_back(turns); });
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (answered_at.size() < waiting && std::chrono::steady_clock::now() < until)
            g_main_context_iteration(context, FALSE);
    }
    g_source_remove(other);
    ASSERT_EQ(answered_at.size(), waiting) << "not every request was answered";
    std::string turns_seen;
    for (const int turn : answered_at)
        turns_seen += " " + std::to_string(turn);
    EXPECT_EQ(std::set<int>(answered_at.begin(), answered_at.end()).size(), waiting)
        << "answered at the turns" << turns_seen;
    EXPECT_NE(ended_by(pid), 0);
}
