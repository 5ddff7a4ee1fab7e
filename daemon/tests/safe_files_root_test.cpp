// The daemon taking an account's rights on files for a while, on a machine
// of the sandbox's own: what the account may not open stays shut, what it
// may open through a group of its opens, another thread keeps root's rights
// meanwhile, and root's come back however the scope is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "safe_files.h"
#include "testsupport/system_sandbox.h"
#include "testsupport/waiting_child.h"

namespace {

namespace fs = std::filesystem;
using nrvtest::account;
using nrvtest::system_sandbox;

const std::string dir = "/var/tmp/rights";

void write_file(const std::string& path, uid_t uid, gid_t gid, mode_t mode)
{
    std::ofstream(path) << "content";
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// 0 when the calling thread may open the file for reading, else the errno.
int open_error(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

std::vector<gid_t> thread_groups()
{
    std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
    groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
    return groups;
}

uid_t thread_fsuid()
{
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

// The file-system uid of one thread of this process, as the kernel shows it.
uid_t fsuid_of_thread(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream ids(line.substr(4));
            uid_t real = 0, effective = 0, saved = 0, fs_uid = 0;
            ids >> real >> effective >> saved >> fs_uid;
            return fs_uid;
        }
    }
    return static_cast<uid_t>(-1);
}

// The calling thread's effective capabilities, as the kernel shows them.
std::string effective_capabilities()
{
    std::ifstream in("/proc/thread-self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("CapEff:", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", 7));
    }
    return {};
}

class SafeFilesRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to take another account's rights";
        m_sandbox = std::make_unique<system_sandbox>(system_sandbox::options{false, false});
        m_alice = m_sandbox->add_account("alice");
        m_bob = m_sandbox->add_account("bob");
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms(0755));
        write_file(dir + "/root", 0, 0, 0600);
        write_file(dir + "/alice", m_alice.uid, m_alice.gid, 0600);
        write_file(dir + "/bob-group", m_bob.uid, m_bob.gid, 0640);
        write_file(dir + "/root-group", 0, 0, 0640);
    }

    std::unique_ptr<system_sandbox> m_sandbox;
    account m_alice;
    account m_bob;
};

TEST_F(SafeFilesRoot, AnAccountsRightsAreItsOwnAndItsGroupsWhileTheyLast)
{
    // Alice in bob's group besides her own, as the account database says.
    {
        std::ifstream in("/etc/group");
        std::string groups(std::istreambuf_iterator<char>(in), {});
        const std::string line = "bob:x:" + std::to_string(m_bob.gid) + ":";
        groups.insert(groups.find(line) + line.size(), "alice");
        std::ofstream("/etc/group", std::ios::trunc) << groups;
    }
    safe_files::account_rights alice;
    std::error_code ec;
    ASSERT_TRUE(safe_files::rights_of(m_alice.uid, alice, ec)) << ec.message();
    EXPECT_EQ(alice.uid, m_alice.uid);
    EXPECT_EQ(alice.gid, m_alice.gid);
    std::sort(alice.groups.begin(), alice.groups.end());
    EXPECT_EQ(alice.groups, (std::vector<gid_t>{m_alice.gid, m_bob.gid}));
    safe_files::account_rights nobody;
    EXPECT_FALSE(safe_files::rights_of(65000, nobody, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

    // Another thread, waiting while this one acts as alice.
    const std::vector<gid_t> groups_before = thread_groups();
    std::mutex lock;
    std::condition_variable changed;
    pid_t other_tid = 0;
    bool done = false;
    std::thread other([&] {
        std::unique_lock<std::mutex> held(lock);
        other_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        changed.notify_all();
        changed.wait(held, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return other_tid != 0; });
    }

    {
        std::error_code taken;
        const safe_files::acting_as as_alice(alice, taken);
        ASSERT_TRUE(as_alice.active()) << taken.message();
        EXPECT_EQ(open_error(dir + "/root"), EACCES);
        EXPECT_EQ(open_error(dir + "/root-group"), EACCES);
        EXPECT_EQ(open_error(dir + "/alice"), 0);
        EXPECT_EQ(open_error(dir + "/bob-group"), 0);
        EXPECT_EQ(::unlink((dir + "/root").c_str()), -1);
        EXPECT_EQ(fsuid_of_thread(other_tid), 0u) << "the other thread lost root's rights";
        EXPECT_EQ(fsuid_of_thread(static_cast<pid_t>(::syscall(SYS_gettid))), m_alice.uid);
    }
    {
        std::lock_guard<std::mutex> held(lock);
        done = true;
    }
    changed.notify_all();
    other.join();
    EXPECT_EQ(thread_fsuid(), 0u);
    EXPECT_EQ(thread_groups(), groups_before);
    EXPECT_EQ(open_error(dir + "/root"), 0);
    EXPECT_EQ(open_error(dir + "/root-group"), 0);

    // An exception that leaves the scope gives root's rights back too.
    try {
        std::error_code taken;
        const safe_files::acting_as as_alice(alice, taken);
        ASSERT_TRUE(as_alice.active()) << taken.message();
        EXPECT_EQ(open_error(dir + "/root"), EACCES);
        throw std::runtime_error("left");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(thread_fsuid(), 0u);
    EXPECT_EQ(thread_groups(), groups_before);
    EXPECT_EQ(open_error(dir + "/root"), 0);
}

// A container file is read and removed with the rights of the account
// acting: what it cannot see, read or remove stays as it is.
TEST_F(SafeFilesRoot, ReadingAndRemovingTakeTheActingAccountsRights)
{
    safe_files::account_rights alice;
    std::error_code ec;
    ASSERT_TRUE(safe_files::rights_of(m_alice.uid, alice, ec)) << ec.message();
    const std::string shut = "/var/tmp/shut";
    fs::create_directories(shut);
    fs::permissions(shut, fs::perms(0700));
    write_file(shut + "/file", 0, 0, 0644);
    fs::create_directories(shut + "/sub");
    write_file(shut + "/sub/file", 0, 0, 0644);
    const std::string own = "/var/tmp/alices";
    fs::create_directories(own);
    ASSERT_EQ(::chown(own.c_str(), m_alice.uid, m_alice.gid), 0);
    write_file(own + "/file", m_alice.uid, m_alice.gid, 0600);
    // Alice may search "/var/tmp/rights" but not write in it.
    const struct {
        std::string path;
        std::error_code located;
        std::error_code read;
        bool removed;
    } cases[] = {
        {dir + "/alice", {}, {}, false},
        {dir + "/root", {}, std::make_error_code(std::errc::permission_denied), false},
        {shut + "/file", {}, std::make_error_code(std::errc::permission_denied), false},
        {shut + "/sub/file", std::make_error_code(std::errc::permission_denied), {}, false},
        {own + "/file", {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::error_code taken;
        const safe_files::acting_as as_alice(alice, taken);
        ASSERT_TRUE(as_alice.active()) << taken.message();
        std::error_code located;
        const safe_files::location where = safe_files::locate(c.path, located);
        EXPECT_EQ(located, c.located);
        if (located)
            continue;
        std::vector<unsigned char> data;
        safe_files::identity read_from;
        std::error_code read;
        EXPECT_EQ(safe_files::read_regular_at(where.directory, where.name, 64, data, read_from, read), !c.read);
        EXPECT_EQ(read, c.read);
        if (read)
            continue;
        std::error_code removed;
        EXPECT_EQ(safe_files::unlink_if_same_at(where.directory, where.name, read_from, removed), c.removed);
        if (!c.removed) {
            EXPECT_EQ(removed, std::errc::permission_denied);
        }
        EXPECT_EQ(fs::exists(c.path), !c.removed);
    }
    for (const char* path :
         {"/var/tmp/rights/alice", "/var/tmp/rights/root", "/var/tmp/shut/file", "/var/tmp/shut/sub/file"})
        EXPECT_TRUE(fs::exists(path)) << path;
}

// Root's other rights go too while the thread acts for an account: what
// only the right to look into other accounts' processes opens (a root
// process's memory map, its working directory below a directory shut to
// the account) stays shut, and no path leads through the links of "/proc".
// Everything comes back when the scope ends, however it ends.
TEST_F(SafeFilesRoot, WhileActingTheThreadHoldsNoOtherRightOfRoot)
{
    safe_files::account_rights alice;
    std::error_code ec;
    ASSERT_TRUE(safe_files::rights_of(m_alice.uid, alice, ec)) << ec.message();
    const std::string shut = "/var/tmp/shut";
    fs::create_directories(shut + "/inner");
    fs::permissions(shut, fs::perms(0700));
    fs::permissions(shut + "/inner", fs::perms(0755));
    write_file(shut + "/inner/file", 0, 0, 0644);
    nrvtest::child_processes children;
    const pid_t root_process =
        nrvtest::start_waiting_child([&shut] { return ::chdir((shut + "/inner").c_str()) == 0; }, children.pids());
    ASSERT_GT(root_process, 0);
    const std::string proc = "/proc/" + std::to_string(root_process);
    const std::string roots = effective_capabilities();
    ASSERT_NE(roots, "0000000000000000");

    const auto acting = [&] {
        std::error_code taken;
        const safe_files::acting_as as_alice(alice, taken);
        ASSERT_TRUE(as_alice.active()) << taken.message();
        EXPECT_EQ(effective_capabilities(), "0000000000000000");
        std::error_code located;
        const safe_files::location maps = safe_files::locate(proc + "/maps", located);
        ASSERT_FALSE(located) << located.message();
        std::vector<unsigned char> data;
        safe_files::identity read_from;
        std::error_code read;
        EXPECT_FALSE(safe_files::read_regular_at(maps.directory, maps.name, 1 << 20, data, read_from, read));
        EXPECT_EQ(read, std::errc::permission_denied) << read.message();
        // The second one leads to a file of her own.
        for (const std::string& path : {proc + "/cwd/file", std::string("/proc/self/root/var/tmp/rights/alice")}) {
            std::error_code through;
            safe_files::locate(path, through);
            EXPECT_TRUE(through) << path << " was followed";
        }
    };
    acting();
    EXPECT_EQ(effective_capabilities(), roots);
    EXPECT_EQ(thread_fsuid(), 0u);
    try {
        std::error_code taken;
        const safe_files::acting_as as_alice(alice, taken);
        ASSERT_TRUE(as_alice.active()) << taken.message();
        throw std::runtime_error("left");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(effective_capabilities(), roots);
    EXPECT_EQ(thread_fsuid(), 0u);
    EXPECT_EQ(open_error(proc + "/maps"), 0);
}

// Taking an account's rights and giving them back are changes of
// credentials, after which the kernel sets the process's dumpable flag to
// the machine's setting (fs.suid_dumpable, which a core-dump service sets
// to 2): the daemon, never dumpable, would be from the first container it
// reads. While it acts for the account nothing may dump (a core would be
// written with her rights), and its own flag is back once its rights are.
TEST_F(SafeFilesRoot, ActingForAnAccountLeavesTheProcessAsDumpableAsItWas)
{
    safe_files::account_rights alice;
    std::error_code ec;
    ASSERT_TRUE(safe_files::rights_of(m_alice.uid, alice, ec)) << ec.message();
    for (const int before : {0, 1}) {
        SCOPED_TRACE(before);
        ASSERT_EQ(::prctl(PR_SET_DUMPABLE, before, 0, 0, 0), 0);
        {
            std::error_code taken;
            const safe_files::acting_as as_alice(alice, taken);
            ASSERT_TRUE(as_alice.active()) << taken.message();
            EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
        }
        EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), before);
    }
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

}  // namespace
