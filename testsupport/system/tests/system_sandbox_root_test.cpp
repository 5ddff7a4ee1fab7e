// The sandbox the daemon's whole-system tests run in: what happens inside
// stays inside (also where "/" is not a mount point), the bus takes policy
// files written after it started and reports each client's own uid, the
// journal gets what GLib logs, and teardown ends the sandbox's processes and
// no other.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/fio.h"
#include "foundation/logger.h"
#include "foundation/nrvpath.h"
#include "session/bus_names.h"
#include "session/conf_generator.h"
#include "session/system_iface.h"
#include "support/test_server.h"
#include "testsupport/forked_checks.h"
#include "testsupport/system_sandbox.h"

#ifndef NRV_SOURCE_DIR
#error "NRV_SOURCE_DIR and NRV_BINARY_DIR must name the trees"
#endif

namespace fs = std::filesystem;
using namespace nrvtest;

namespace {

// Mount points and the root of what is mounted there, as the calling
// process sees them.
std::vector<std::string> mount_table()
{
    std::vector<std::string> out;
    std::ifstream table(nrvpath::proc_self_mountinfo);
    std::string id, parent, device, root, point;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        if (fields >> id >> parent >> device >> root >> point)
            out.push_back(point + " " + root);
    }
    // A namespace copied from another lists the same mounts in an order of
    // its own.
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Writes something at every fixed path of the system and a few others, as
// a daemon and a test would; returns the paths written.
std::vector<std::string> write_everywhere(system_sandbox& sandbox, const std::string& tag)
{
    const std::vector<std::string> paths = {
        std::string(nrvpath::config_dir) + "/" + tag,
        std::string(nrvpath::vd_mount_dir) + "/" + tag,
        std::string(nrvpath::vd_image_dir) + "/" + tag,
        std::string(nrvpath::dbus_policy_dir) + "/" + tag + ".conf",
        "/run/" + tag,
        "/tmp/" + tag,
        "/" + tag,
        "/var/lib/" + tag,
    };
    for (const auto& path : paths) {
        std::error_code ec;
        fs::create_directories(fs::path(path).parent_path(), ec);
        // The bus reads what lands in its policy directory.
        const std::string text = path.ends_with(".conf") ? "<busconfig/>" : tag;
        EXPECT_TRUE(fio::write(path, text, fio::public_mode, ec)) << path << ": " << ec.message();
    }
    sandbox.add_account(tag);
    return paths;
}

class SystemSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for mount namespaces and other accounts";
    }
};

}  // namespace

// The machine's own view while a sandbox is in use and after it: no file
// and no mount of the sandbox's. Where "/" is not a mount point the
// "machine" is a private namespace of the test with a shared tmpfs, as a
// booted machine's "/" is shared, so an escape would show there and go no
// further; the chroot in it is built as the chroot run of the root tests
// builds one.
TEST_F(SystemSandbox, NothingReachesTheMachine)
{
    for (const bool chroot : {false, true}) {
        SCOPED_TRACE(chroot ? "in a chroot whose / is no mount point" : "/ as the test finds it");
        const std::string tag = "nrvleak" + std::to_string(::getpid());
        const pid_t machine = start_child([&] {
            mount_sandbox namespace_of_machine;
            std::string root;
            std::string base;
            if (chroot) {
                std::error_code ec;
                ASSERT_TRUE(namespace_of_machine.enter(ec)) << ec.message();
                char templ[] = "/tmp/nrv-machine-XXXXXX";
                ASSERT_NE(::mkdtemp(templ), nullptr);
                base = templ;
                ASSERT_TRUE(namespace_of_machine.mount_tmpfs(base, "mode=0755", ec)) << ec.message();
                ASSERT_EQ(::mount(nullptr, base.c_str(), nullptr, MS_SHARED, nullptr), 0) << std::strerror(errno);
                root = base + "/root";
                for (const char* dir : {"", "/tmp", "/run", "/dev", "/proc", "/sys"})
                    fs::create_directories(root + dir);
                fs::permissions(root + "/tmp", fs::perms::all | fs::perms::sticky_bit);
                for (const char* dir : {"usr", "etc", "bin", "sbin", "lib", "lib32", "lib64", "libx32", "var"}) {
                    const std::string host = std::string("/") + dir;
                    if (fs::is_symlink(host)) {
                        fs::create_symlink(fs::read_symlink(host), root + host);
                    } else if (fs::is_directory(host)) {
                        fs::create_directories(root + host);
                        ASSERT_TRUE(namespace_of_machine.bind(host, root + host, true, ec)) << host << ec.message();
                    }
                }
                for (const char* dir : {"/dev", "/proc", "/sys"})
                    ASSERT_TRUE(namespace_of_machine.bind(dir, root + dir, false, ec)) << dir << ec.message();
                // The trees the sandbox reads: the client program, the
                // shipped bus policy.
                for (const std::string tree : {fs::canonical(NRV_SOURCE_DIR), fs::canonical(NRV_BINARY_DIR)}) {
                    if (fs::is_directory(root + tree))
                        continue;
                    fs::create_directories(root + tree);
                    ASSERT_TRUE(namespace_of_machine.bind(tree, root + tree, true, ec)) << tree << ec.message();
                }
            }
            const std::vector<std::string> before = mount_table();
            one_shot written;
            one_shot checked;
            const pid_t test = start_child([&] {
                written.become_sender();
                checked.become_receiver();
                if (chroot) {
                    ASSERT_EQ(::chroot(root.c_str()), 0) << std::strerror(errno);
                    ASSERT_EQ(::chdir("/"), 0);
                }
                system_sandbox sandbox;
                ASSERT_FALSE(sandbox.bus_address().empty());
                write_everywhere(sandbox, tag);
                written.signal();
                EXPECT_TRUE(checked.wait());
            });
            written.become_receiver();
            checked.become_sender();
            ASSERT_TRUE(written.wait()) << "the sandboxed test ended early: " << exit_status(test);
            const std::string top = chroot ? root : "";
            for (const char* dir :
                 {nrvpath::config_dir, nrvpath::vd_mount_dir, nrvpath::vd_image_dir, "/run", "/tmp", "", "/var/lib"})
                EXPECT_FALSE(exists(top + dir + "/" + tag)) << dir;
            EXPECT_FALSE(exists(top + nrvpath::dbus_policy_dir + "/" + tag + ".conf"));
            EXPECT_EQ(read_text(top + "/etc/passwd").find(tag), std::string::npos);
            // The one mount the machine may see meanwhile: where "/" is no
            // mount point, the sandbox's "/run" bound onto itself, empty.
            std::vector<std::string> during = mount_table();
            if (chroot)
                std::erase(during, root + "/run /root/run");
            EXPECT_EQ(during, before);
            checked.signal();
            EXPECT_EQ(exit_status(test), 0);
            EXPECT_EQ(mount_table(), before) << "teardown leaves the machine's mounts as they were";
            if (chroot) {
                std::vector<std::string> names;
                for (const auto& entry : fs::directory_iterator(base))
                    names.push_back(entry.path().filename().string());
                EXPECT_EQ(names, std::vector<std::string>{"root"}) << "nothing but the chroot in the machine's scratch";
            }
        });
        EXPECT_EQ(exit_status(machine), 0);
        // Should the sandbox ever leak on a machine whose "/" is a mount
        // point, the check above has failed; do not leave the litter.
        for (const char* dir :
             {nrvpath::config_dir, nrvpath::vd_mount_dir, nrvpath::vd_image_dir, "/tmp", "/var/lib"}) {
            std::error_code ignored;
            fs::remove(std::string(dir) + "/" + tag, ignored);
        }
    }
}

TEST_F(SystemSandbox, TheBusLoadsAPolicyFileWrittenAfterItStarted)
{
    system_sandbox sandbox;
    const account alice = sandbox.add_account("alice");
    const account bob = sandbox.add_account("bob");
    const std::string name = misc::get_server_bus_name(alice.login);

    test_client early = sandbox.start_client(alice);
    const client_answer refused = early.connect(name);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, 0x802) << refused.describe();
    EXPECT_EQ(early.finish(), 0);

    std::error_code ec;
    auto [text, file] = conf_generator::generate(name, ec);
    ASSERT_FALSE(file.empty()) << ec.message();
    ASSERT_TRUE(fio::write(std::string(nrvpath::dbus_policy_dir) + "/" + file, text, fio::public_mode, ec));
    sandbox.reload_bus();

    struct row {
        const account who;
        bool owns;
    };
    for (const row& r : {row{alice, true}, row{bob, false}, row{account::root(), false}}) {
        SCOPED_TRACE(r.who.login);
        test_client client = sandbox.start_client(r.who);
        const client_answer answer = client.connect(name);
        EXPECT_EQ(answer.ok, r.owns) << answer.describe();
        if (r.owns) {
            EXPECT_TRUE(sandbox.wait_for_name(name, 5000));
            uid_t owner = 12345;
            EXPECT_TRUE(sandbox.bus_uid(name, owner));
            EXPECT_EQ(owner, r.who.uid);
        }
        EXPECT_EQ(client.finish(), 0);
    }
}

TEST_F(SystemSandbox, TheBusReportsTheUidEachClientRunsAs)
{
    system_sandbox sandbox;
    for (const account& who : {account::root(), sandbox.add_account("carol")}) {
        SCOPED_TRACE(who.login);
        test_client client = sandbox.start_client(who);
        const client_answer answer = client.uid();
        ASSERT_TRUE(answer.ok) << answer.describe();
        EXPECT_EQ(std::string(answer.payload.begin(), answer.payload.end()), std::to_string(who.uid));
        EXPECT_TRUE(sandbox.wait_for_name(dbus::bus::helper, 5000, &client.process()));
        EXPECT_EQ(client.finish(), 0);
    }
}

TEST_F(SystemSandbox, TheJournalGetsWhatGLibLogs)
{
    system_sandbox sandbox(system_sandbox::options{false, true});
    enum class level { warning, info, error, critical };
    struct row {
        const char* what;
        level logged;
        int priority;
        std::string message;
    };
    const row rows[] = {
        {"a line", level::warning, journal_priority::warning, "Unable to emit a \"shutdown\" signal: x"},
        {"a message over two lines", level::info, journal_priority::info, "first\nsecond"},
        {"an error, which must not end the program", level::error, journal_priority::error,
         "Unable to load the service file"},
        {"an entry too large for one datagram", level::critical, journal_priority::critical,
         std::string(300000, 'x') + "end"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sandbox.journal().clear();
        const pid_t logger = start_child([&] {
            nrvl::Logger::init("nrvtest");
            nrvl::Logger::set_journald();
            switch (r.logged) {
            case level::warning:
                nrvl::Logger::warning("%s", r.message);
                break;
            case level::info:
                nrvl::Logger::info("%s", r.message);
                break;
            case level::error:
                nrvl::Logger::error("%s", r.message);
                break;
            case level::critical:
                nrvl::Logger::critical("%s", r.message);
            }
        });
        EXPECT_EQ(exit_status(logger), 0);
        EXPECT_TRUE(sandbox.journal().wait_for(
            [&](const journal_entry& e) {
                return e.message() == r.message && e.priority() == r.priority && e.domain() == "nrvtest";
            },
            10000));
        EXPECT_EQ(sandbox.journal().entries().size(), 1u);
    }
}

// A clear forgets every entry sent before it, also those the reader has not
// taken in yet: a burst keeps the socket's queue full up to the clear, and
// a count after it holds only what came after.
TEST_F(SystemSandbox, TheJournalsClearForgetsWhatWasSentBeforeIt)
{
    system_sandbox sandbox(system_sandbox::options{false, true});
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0) << std::strerror(errno);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const std::string path = system_sandbox::journal_path;
    ASSERT_LT(path.size(), sizeof(to.sun_path));
    std::memcpy(to.sun_path, path.c_str(), path.size());
    const auto send = [&](const std::string& message) {
        const std::string entry = "MESSAGE=" + message + "\nPRIORITY=6\nGLIB_DOMAIN=nrvtest\n";
        return ::sendto(sender, entry.data(), entry.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
               static_cast<ssize_t>(entry.size());
    };
    const auto is = [](const std::string& message) {
        return [message](const journal_entry& e) { return e.message() == message; };
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(send("before")) << std::strerror(errno);
        sandbox.journal().clear();
        ASSERT_TRUE(send("after")) << std::strerror(errno);
        ASSERT_TRUE(sandbox.journal().wait_for(is("after")));
        EXPECT_EQ(sandbox.journal().count(is("before")), 0u);
        sandbox.journal().clear();
    }
    ::close(sender);
}

TEST_F(SystemSandbox, ProcessesRunAsTheirAccountAndReportHowTheyEnded)
{
    system_sandbox sandbox(system_sandbox::options{false, false});
    const account dave = sandbox.add_account("dave");
    const std::string id = std::to_string(dave.uid);
    struct row {
        const char* what;
        account who;
        std::string script;
        int status;
        std::string out;
        std::string err;
    };
    const row rows[] = {
        {"exit status and both outputs", account::root(), "echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        {"ended by a signal", account::root(), "kill -KILL $$", 128 + SIGKILL, "", ""},
        {"an account, its groups cleared, in /", dave, "id -u; id -g; id -G; pwd", 0,
         id + "\n" + id + "\n" + id + "\n/\n", ""},
        {"root keeps root", account::root(), "id -u", 0, "0\n", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sandbox_process& p = sandbox.start({"/bin/sh", "-c", r.script}, r.who);
        EXPECT_EQ(p.wait(), r.status);
        EXPECT_EQ(p.out(), r.out);
        EXPECT_EQ(p.err(), r.err);
        EXPECT_FALSE(p.signal(SIGTERM)) << "an ended process takes no signal";
    }
}

// A file the account keeps is its own alone: it reads it and may delete it
// from its directory, another account does neither, and writing it again
// replaces it rather than following what stands at its name.
TEST_F(SystemSandbox, AnAccountsOwnFileIsItsAlone)
{
    system_sandbox sandbox(system_sandbox::options{false, false});
    const account dave = sandbox.add_account("dave");
    const account erin = sandbox.add_account("erin");
    const byte_vector bytes{'k', 'e', 'y', '\n'};
    const std::string path = sandbox.write_own_file(dave, "key", bytes);
    EXPECT_EQ(path, "/home/dave/key");
    for (const auto& [what, file, mode] :
         {std::tuple{"the directory", std::string("/home/dave"), 0700}, std::tuple{"the file", path, 0600}}) {
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0) << what;
        EXPECT_EQ(st.st_uid, dave.uid) << what;
        EXPECT_EQ(st.st_gid, dave.gid) << what;
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode)) << what;
    }
    sandbox_process& stranger = sandbox.start({"/bin/cat", path}, erin);
    EXPECT_NE(stranger.wait(), 0);
    EXPECT_EQ(stranger.out(), "");

    ASSERT_EQ(::symlink("/run/elsewhere", "/home/dave/link"), 0);
    const std::string again = sandbox.write_own_file(dave, "link", bytes);
    EXPECT_FALSE(exists("/run/elsewhere")) << "written through a link";
    sandbox_process& owner = sandbox.start({"/bin/sh", "-c", "cat " + again + " && rm " + path + " " + again}, dave);
    EXPECT_EQ(owner.wait(), 0) << owner.err();
    EXPECT_EQ(owner.out(), "key\n");
    EXPECT_FALSE(exists(path));
    EXPECT_THROW(sandbox.write_own_file(dave, "../erin", bytes), std::invalid_argument);
}

// A daemon that fails at start-up never takes its name: the wait ends with
// the process. The time-out given is beyond the test's own, so a wait that
// sat it out fails the test.
TEST_F(SystemSandbox, AWaitForANameEndsWhenTheProcessDoes)
{
    system_sandbox sandbox;
    sandbox_process& quits = sandbox.start({"/bin/sh", "-c", "exit 1"});
    EXPECT_FALSE(sandbox.wait_for_name(dbus::bus::server, 3600 * 1000, &quits));
    EXPECT_EQ(quits.wait(), 1);
}

// Teardown ends by pid what the sandbox started, what it adopted and what
// detached itself inside it; a process of the test's own outside it, even
// one running the same program, goes on.
TEST_F(SystemSandbox, TeardownEndsTheSandboxsProcessesAndNoOther)
{
    const std::vector<std::string> mounts_before = mount_table();
    const pid_t decoy = ::fork();
    if (decoy == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(decoy, 0);
    std::vector<int> watched;
    {
        system_sandbox sandbox(system_sandbox::options{false, false});
        sandbox_process& started = sandbox.start({"/bin/sleep", "600"});
        const auto detach = [&](const std::string& file) {
            sandbox_process& shell =
                sandbox.start({"/bin/sh", "-c", "sleep 600 </dev/null >/dev/null 2>&1 & echo $! > " + file});
            EXPECT_EQ(shell.wait(), 0);
            return static_cast<pid_t>(std::stol(read_text(file)));
        };
        const pid_t adopted = detach("/run/adopted.pid");
        const pid_t orphan = detach("/run/orphan.pid");
        EXPECT_EQ(sandbox.adopt(adopted).pid(), adopted);
        for (pid_t pid : {started.pid(), adopted, orphan}) {
            watched.push_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            ASSERT_GE(watched.back(), 0) << pid;
        }
    }
    for (int pidfd : watched) {
        pollfd ended{pidfd, POLLIN, 0};
        EXPECT_EQ(::poll(&ended, 1, 0), 1) << "a process of the sandbox outlived it";
        ::close(pidfd);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(decoy, &status, WNOHANG), 0) << "the test's own process was ended";
    ::kill(decoy, SIGKILL);
    ::waitpid(decoy, &status, 0);
    EXPECT_EQ(mount_table(), mounts_before) << "the sandbox's mounts are gone";
}

// The client program's steps against session's test server, which serves
// the handshake as the daemon does, GetContainer for "tester" and an
// echoing GetInfo: the password's handshake gets answers, key material of
// the client's own gets none, and each step reports on its own.
TEST_F(SystemSandbox, AClientHandshakesAndCallsAsItsAccount)
{
    system_sandbox sandbox;
    const account erin = sandbox.add_account("erin");
    test_server server;
    ASSERT_TRUE(sandbox.wait_for_name(dbus::bus::server, 30000));
    const credentials& cred = credentials::get();
    const byte_vector hello = {'h', 'i', 0, 0xff};
    const byte_vector echoed = {'e', 'c', 'h', 'o', ':', 'h', 'i', 0, 0xff};
    namespace sys = dbus_iface::system;

    test_client with_password = sandbox.start_client(erin);
    client_answer answer = with_password.handshake(cred.login, "user password");
    ASSERT_TRUE(answer.ok) << answer.describe();
    answer = with_password.call(sys::status::get_info(), hello);
    EXPECT_TRUE(answer.ok) << answer.describe();
    EXPECT_EQ(answer.payload, echoed);
    answer = with_password.call(sys::status::get_info());
    EXPECT_TRUE(answer.ok) << answer.describe();
    EXPECT_EQ(answer.payload, byte_vector({'e', 'c', 'h', 'o', ':'}));
    answer = with_password.close();
    EXPECT_TRUE(answer.ok) << answer.describe();
    answer = with_password.call(sys::status::get_info(), hello);
    EXPECT_FALSE(answer.ok) << "closed: " << answer.describe();
    EXPECT_EQ(answer.category, "transfer");
    EXPECT_EQ(with_password.finish(), 0);

    test_client without = sandbox.start_client(erin);
    answer = without.ask({"get-container", cred.login});
    EXPECT_FALSE(answer.ok) << "no session yet: " << answer.describe();
    answer = without.open();
    ASSERT_TRUE(answer.ok) << answer.describe();
    answer = without.ask({"get-container", cred.login});
    ASSERT_TRUE(answer.ok) << answer.describe();
    EXPECT_EQ(answer.payload, cred.user_container);
    for (const char* step : {"auth-own", "switch", "private", "setup", "complete"}) {
        answer = without.ask({step});
        EXPECT_TRUE(answer.ok) << step << ": " << answer.describe();
    }
    answer = without.call(sys::status::get_info(), hello);
    EXPECT_FALSE(answer.ok) << answer.describe();
    EXPECT_TRUE(answer.payload.empty());
    answer = without.ask({"no such step"});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, EINVAL);
    EXPECT_EQ(without.finish(), 0);
}
