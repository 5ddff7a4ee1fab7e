// Add, Remove and Identify against the daemon in a whole-system sandbox:
// its own bus with the shipped policy, its own accounts, a workstation as
// the initialiser leaves it. An administrator's session sends the requests,
// and the test looks at what the machine then holds: directories and their
// modes, the policy file and what the bus lets each account own, the
// container file, and what a restarted daemon still knows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "database/requests.h"
#include "foundation/nrvpath.h"
#include "session/bus_names.h"
#include "session/system_iface.h"
#include "testsupport/system_sandbox.h"
#include "testsupport/waiting_child.h"

#ifndef NRV_DAEMON_TEST
#error "NRV_DAEMON_TEST must name the daemon's test build"
#endif

namespace fs = std::filesystem;
namespace sys = dbus_iface::system;
using namespace nrvtest;

namespace {

constexpr int nrvctl_invalid_request = 8196;
constexpr int nrvctl_user_not_exist = 8211;
constexpr int nrvctl_user_exists = 8212;
constexpr int database_user_not_found = 1029;
constexpr int database_user_name_exists = 1028;
constexpr int database_container_registered = 1033;

// A call that is refused at once must not wait on a FIFO or a device: far
// below the client's usual wait.
constexpr int prompt_ms = 10000;

const admin_account admin{"nrvadmin", "admin password"};
const std::string container_dir = "/var/tmp/containers";

byte_vector bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

byte_vector profile(const std::string& user, const std::string& path = {})
{
    return Container::Profile(user, path).serialize();
}

std::string policy_path(const std::string& user)
{
    return std::string(nrvpath::dbus_policy_dir) + "/" + misc::get_server_bus_name(user) + ".conf";
}

std::string mount_path(const std::string& user)
{
    return std::string(nrvpath::vd_mount_dir) + "/" + user;
}

bool exists(const std::string& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

struct stat lstat_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

mode_t mode_of(const std::string& path)
{
    return lstat_of(path).st_mode & 07777;
}

byte_vector file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return byte_vector(std::istreambuf_iterator<char>(in), {});
}

void write_owned(const std::string& path, const byte_vector& data, uid_t uid, gid_t gid, mode_t mode)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_owned_directory(const std::string& path, uid_t uid, gid_t gid, mode_t mode)
{
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The terminal a process has as its controlling one; 0 for none.
long controlling_tty(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat(std::istreambuf_iterator<char>(in), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state;
    long parent = 0, group = 0, session = 0, tty = -1;
    fields >> state >> parent >> group >> session >> tty;
    return tty;
}

// Which of the watched entries any process opened or read since they were
// added; a symbolic link is watched at its target. Opening with O_PATH,
// which reads nothing and has no device act, is no open here.
class open_watch {
public:
    open_watch() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~open_watch() { ::close(m_fd); }
    open_watch(const open_watch&) = delete;
    open_watch& operator=(const open_watch&) = delete;

    void add(const std::string& path)
    {
        const int watch = ::inotify_add_watch(m_fd, path.c_str(), IN_OPEN | IN_ACCESS);
        ASSERT_GE(watch, 0) << path << ": " << std::strerror(errno);
        m_paths[watch] = path;
    }

    std::set<std::string> touched()
    {
        alignas(struct inotify_event) char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(m_fd, buffer, sizeof(buffer))) > 0) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(at);
                if ((event->mask & (IN_OPEN | IN_ACCESS)) != 0)
                    m_touched.insert(m_paths[event->wd]);
                at += sizeof(struct inotify_event) + event->len;
            }
        }
        return m_touched;
    }

private:
    int m_fd;
    std::map<int, std::string> m_paths;
    std::set<std::string> m_touched;
};

std::set<std::string> listing(const std::string& directory)
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec))
        names.insert(entry.path().filename().string());
    return names;
}

class Users : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for mount namespaces and other accounts";
        m_sandbox = std::make_unique<system_sandbox>();
        m_admin = m_sandbox->add_account(admin.login);
        m_sandbox->install(m_data, admin);
        fs::create_directories(container_dir);
        start_daemon();
    }

    // As its unit starts it, the daemon may lead a session of its own; a
    // terminal it opened could then become its controlling one.
    void start_daemon(bool own_session = false)
    {
        m_daemon = own_session ? &m_sandbox->start({"/usr/bin/setsid", NRV_DAEMON_TEST})
                               : &m_sandbox->start({NRV_DAEMON_TEST});
        ASSERT_TRUE(m_sandbox->wait_for_name(dbus::bus::server, 30000, m_daemon)) << m_daemon->err();
    }

    // Ends the daemon without a save and waits until the bus has let its
    // name go, so that the next one can take it.
    void kill_daemon()
    {
        m_daemon->signal(SIGKILL);
        m_daemon->wait();
        uid_t owner = 0;
        for (int i = 0; i < 500 && m_sandbox->bus_uid(dbus::bus::server, owner); ++i)
            ::usleep(10000);
    }

    test_client admin_session()
    {
        test_client client = m_sandbox->start_client();
        const client_answer answer = client.handshake(admin.login, admin.password);
        EXPECT_TRUE(answer.ok) << answer.describe();
        return client;
    }

    // The administrator's session from his own account, not root's: what
    // the daemon then does with a path, it does with his rights.
    test_client admin_account_session()
    {
        test_client client = m_sandbox->start_client(m_admin);
        const client_answer answer = client.handshake(admin.login, admin.password);
        EXPECT_TRUE(answer.ok) << answer.describe();
        return client;
    }

    // A container file for login, packed for this workstation's daemon.
    std::string container_for(const std::string& login, const std::string& name = {})
    {
        const std::string path = container_dir + "/" + (name.empty() ? login : name);
        const byte_vector packed = m_data.make_user_container(login + " password");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(packed.data()), packed.size());
        return path;
    }

    client_answer add(test_client& client, const std::string& user, const std::string& path, int timeout_ms = 90000)
    {
        // The client's own step, for its time limit.
        const auto method = sys::user_manage::admin::add();
        return client.ask({"call", method.path(), method.interface(), method.method(), hex(profile(user, path))},
                          timeout_ms);
    }

    static std::string hex(const byte_vector& data)
    {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (const unsigned char c : data) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out.empty() ? "-" : out;
    }

    unsigned identify(test_client& client, const std::string& name)
    {
        const client_answer answer = client.call(sys::auth::identify_user(), bytes_of(name));
        EXPECT_EQ(answer.error, 0) << answer.describe();
        return answer.status;
    }

    service_data m_data;
    std::unique_ptr<system_sandbox> m_sandbox;
    account m_admin;
    sandbox_process* m_daemon = nullptr;
};

// What a registered user has: "/nrv" of root 0711 (others search it, none
// lists it), a 0700 directory of its own, a 0644 policy file the bus
// loads, so that this account alone owns its opener's name, and no
// container file any more.
TEST_F(Users, AddRegistersTheUserWithItsDirectoryAndPolicy)
{
    const account alice = m_sandbox->add_account("alice");
    const account bob = m_sandbox->add_account("bob");
    const std::string file = container_for("alice");
    test_client session = admin_session();

    const client_answer added = add(session, "alice", file);
    ASSERT_TRUE(added.ok) << added.describe();

    const struct stat shared = lstat_of(nrvpath::vd_mount_dir);
    EXPECT_TRUE(S_ISDIR(shared.st_mode));
    EXPECT_EQ(shared.st_uid, 0u);
    EXPECT_EQ(shared.st_mode & 07777, 0711u);
    const struct stat own = lstat_of(mount_path("alice"));
    EXPECT_TRUE(S_ISDIR(own.st_mode));
    EXPECT_EQ(own.st_mode & 07777, 0700u);
    EXPECT_EQ(mode_of(policy_path("alice")), 0644u);
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(identify(session, "alice"), 1u);

    m_sandbox->reload_bus();
    const std::string name = misc::get_server_bus_name("alice");
    test_client other = m_sandbox->start_client(bob);
    EXPECT_FALSE(other.connect(name).ok);
    test_client owner = m_sandbox->start_client(alice);
    const client_answer owned = owner.connect(name);
    EXPECT_TRUE(owned.ok) << owned.describe();
}

// Add's refusals and corner cases, a row each: the row prepares the machine,
// sends one Add and checks the answer, the container file and whether the
// user is there.
TEST_F(Users, AddEdgeCases)
{
    for (const char* login : {"alice", "bob", "carol", "dave", "erin", "frank"})
        m_sandbox->add_account(login);
    test_client session = admin_session();
    const std::string alice_file = container_for("alice", "alice-first");
    const byte_vector alice_bytes = [&] {
        std::ifstream in(alice_file, std::ios::binary);
        return byte_vector(std::istreambuf_iterator<char>(in), {});
    }();
    ASSERT_TRUE(add(session, "alice", alice_file).ok);

    const struct {
        const char* what;
        std::string user;
        std::function<std::string()> prepare;  // the container file's path
        int error;                             // 0: success
        bool file_stays;
        bool registered;
        std::function<void()> check;
    } cases[] = {
        {"no such account", "ghost", [&] { return container_for("ghost"); }, nrvctl_user_not_exist, true, false,
         nullptr},
        {"a container registered for another user", "bob",
         [&] {
             const std::string path = container_dir + "/copy";
             std::ofstream(path, std::ios::binary)
                 .write(reinterpret_cast<const char*>(alice_bytes.data()), alice_bytes.size());
             return path;
         },
         database_container_registered, true, false, nullptr},
        {"a registered user", "alice", [&] { return container_for("alice", "alice-again"); }, database_user_name_exists,
         true, true, nullptr},
        {"an administrator", admin.login, [&] { return container_for(admin.login); }, nrvctl_user_exists, true, false,
         nullptr},
        {"existing directories stay as they are", "carol",
         [&] {
             ::chmod(nrvpath::vd_mount_dir, 0711);
             fs::create_directory(mount_path("carol"));
             ::chmod(mount_path("carol").c_str(), 0750);
             return container_for("carol");
         },
         0, false, true,
         [] {
             EXPECT_EQ(mode_of(nrvpath::vd_mount_dir), 0711u);
             EXPECT_EQ(mode_of(mount_path("carol")), 0750u);
         }},
        {"a policy file that cannot be written", "dave",
         [&] {
             fs::create_directory(policy_path("dave"));
             return container_for("dave");
         },
         EISDIR, true, false, nullptr},
        {"a backup that cannot be written: nothing saved", "erin",
         [&] {
             const std::string backup = std::string(system_sandbox::default_service_dir) + "/database.bin.back";
             fs::remove(backup);
             fs::create_directory(backup);
             return container_for("erin");
         },
         EISDIR, true, false,
         [&] { fs::remove(std::string(system_sandbox::default_service_dir) + "/database.bin.back"); }},
        {"a user directory that is a link", "frank",
         [&] {
             fs::create_directory_symlink("/tmp", mount_path("frank"));
             return container_for("frank");
         },
         nrvctl_invalid_request, true, false, [] { EXPECT_TRUE(fs::is_symlink(mount_path("frank"))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = c.prepare();
        const client_answer answer = add(session, c.user, file);
        EXPECT_EQ(answer.error, c.error) << answer.describe();
        EXPECT_EQ(answer.ok, c.error == 0);
        EXPECT_EQ(exists(file), c.file_stays);
        EXPECT_EQ(identify(session, c.user), c.registered ? 1u : 2u);
        if (c.check) {
            c.check();
        }
    }

    // Only what was saved comes back after a restart without a save.
    kill_daemon();
    start_daemon();
    test_client later = admin_session();
    for (const auto& [user, registered] : std::vector<std::pair<std::string, bool>>{
             {"alice", true}, {"carol", true}, {"dave", false}, {"erin", false}, {"frank", false}})
        EXPECT_EQ(identify(later, user), registered ? 1u : 2u) << user;
}

// "/nrv" is root's, and only root writes or lists it: an open one is
// narrowed, one of another owner or a link is refused.
TEST_F(Users, AddTakesOnlyARootOwnedMountDirectory)
{
    const account alice = m_sandbox->add_account("alice");
    test_client session = admin_session();

    const struct {
        const char* what;
        std::function<void()> prepare;
        int error;
        mode_t mode_after;
    } cases[] = {
        {"a link", [] { fs::create_directory_symlink("/tmp", nrvpath::vd_mount_dir); }, nrvctl_invalid_request, 0},
        {"another owner",
         [&] {
             fs::create_directory(nrvpath::vd_mount_dir);
             ::chmod(nrvpath::vd_mount_dir, 0755);
             ASSERT_EQ(::chown(nrvpath::vd_mount_dir, alice.uid, alice.gid), 0);
         },
         nrvctl_invalid_request, 0755},
        {"open to all",
         [] {
             fs::create_directory(nrvpath::vd_mount_dir);
             ::chmod(nrvpath::vd_mount_dir, 0777);
         },
         0, 0711},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(nrvpath::vd_mount_dir, ignored);
        c.prepare();
        const std::string file = container_for("alice");
        const client_answer answer = add(session, "alice", file);
        EXPECT_EQ(answer.error, c.error) << answer.describe();
        EXPECT_EQ(exists(file), c.error != 0);
        if (c.mode_after != 0) {
            EXPECT_EQ(mode_of(nrvpath::vd_mount_dir), c.mode_after);
        }
    }
}

// Names that would leave "/nrv", break a bus name or the policy's XML are
// refused before anything is read or made, accounts of those names
// notwithstanding; so is "server", whose bus name is the daemon's.
TEST_F(Users, AddRefusesCraftedNamesCreatingNothing)
{
    test_client session = admin_session();
    const std::set<std::string> policies = listing(nrvpath::dbus_policy_dir);
    for (const std::string& name : {std::string("../x"), std::string("a\"b"), std::string("x<y"), std::string("1abc"),
                                    std::string(33, 'u'), std::string("server")}) {
        SCOPED_TRACE(name);
        m_sandbox->add_account(name);
        const std::string file = container_for("crafted");
        const client_answer answer = add(session, name, file);
        EXPECT_EQ(answer.error, nrvctl_invalid_request) << answer.describe();
        EXPECT_TRUE(exists(file));
        EXPECT_FALSE(exists(nrvpath::vd_mount_dir));
        EXPECT_EQ(listing(nrvpath::dbus_policy_dir), policies);
    }
}

// A container path that is no regular file of a sane size is refused at
// once; whatever is there stays, and the daemon serves the next call.
TEST_F(Users, AddRefusesContainerPathsThatAreNoSmallRegularFile)
{
    m_sandbox->add_account("alice");
    const std::string real = container_for("alice", "real");
    const std::string big = container_dir + "/big";
    std::ofstream(big, std::ios::binary) << std::string(2 * 1024 * 1024, 'x');
    const std::string link = container_dir + "/link";
    fs::create_symlink(real, link);
    const std::string fifo = container_dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test_client session = admin_session();

    const struct {
        std::string path;
        int error;
    } cases[] = {
        {link, nrvctl_invalid_request}, {fifo, nrvctl_invalid_request},        {container_dir, nrvctl_invalid_request},
        {big, nrvctl_invalid_request},  {"/dev/zero", nrvctl_invalid_request},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const client_answer answer = add(session, "alice", c.path, prompt_ms);
        EXPECT_EQ(answer.error, c.error) << answer.describe();
        EXPECT_TRUE(exists(c.path));
        EXPECT_EQ(identify(session, "alice"), 2u);
    }
    EXPECT_TRUE(exists(real));
    EXPECT_TRUE(add(session, "alice", real).ok);
}

// An administrator is an account like any other: Add reads and deletes
// the container file with his rights, not root's. Another account's file,
// however he names it, is neither read nor deleted nor registered, and
// answers as a file that is not there would; what his account may read and
// delete is registered and deleted as before.
TEST_F(Users, AddReadsAndDeletesAContainerOnlyWithTheAdministratorsRights)
{
    const account alice = m_sandbox->add_account("alice");
    for (const char* login : {"carol", "dave", "erin", "frank", "grace", "heidi", "ivan"})
        m_sandbox->add_account(login);
    fs::create_directories("/home");
    ASSERT_EQ(::mount("tmpfs", "/home", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    const std::string own = "/home/" + admin.login;
    make_owned_directory(own, m_admin.uid, m_admin.gid, 0700);
    make_owned_directory("/home/alice/containers", alice.uid, alice.gid, 0700);
    ASSERT_EQ(::chown("/home/alice", alice.uid, alice.gid), 0);
    ASSERT_EQ(::chmod("/home/alice", 0700), 0);
    make_owned_directory("/home/open", alice.uid, alice.gid, 0755);
    // The administrator in alice's group, as a group the account database
    // gives him besides his own.
    {
        std::ifstream in("/etc/group");
        std::string groups(std::istreambuf_iterator<char>(in), {});
        const std::string line = "alice:x:" + std::to_string(alice.gid) + ":";
        const auto at = groups.find(line);
        ASSERT_NE(at, std::string::npos);
        groups.insert(at + line.size(), admin.login);
        std::ofstream("/etc/group", std::ios::trunc) << groups;
    }
    const auto container = [&](const std::string& user) { return m_data.make_user_container(user + " password"); };
    test_client session = admin_account_session();

    struct row {
        const char* what;
        std::string user;
        std::string path;  // what the request names
        std::string file;  // the file it leads to
        bool registered;
        bool deleted;
    };
    const row rows[] = {
        {"another account's file in its 0700 directory", "carol", "/home/alice/containers/carol.cc",
         "/home/alice/containers/carol.cc", false, false},
        {"the same through a symbolic link to its directory", "dave", own + "/alices/dave.cc",
         "/home/alice/containers/dave.cc", false, false},
        {"the same through a symbolic link at the name", "erin", own + "/erin.cc", "/home/alice/containers/erin.cc",
         false, false},
        {"a symbolic link at the name to a file it may read", "frank", own + "/frank.cc", "/home/open/frank-group.cc",
         false, false},
        {"another account's 0600 file in a directory open to all", "grace", "/home/open/grace.cc",
         "/home/open/grace.cc", false, false},
        {"a file only root's group may read", "heidi", "/home/open/heidi.cc", "/home/open/heidi.cc", false, false},
        {"a file of a group of his, in a directory he may not change", "ivan", "/home/open/ivan.cc",
         "/home/open/ivan.cc", true, false},
        {"his own file in his own directory", "carol", own + "/carol.cc", own + "/carol.cc", true, true},
    };
    fs::create_directory_symlink("/home/alice/containers", own + "/alices");
    fs::create_symlink("/home/alice/containers/erin.cc", own + "/erin.cc");
    fs::create_symlink("/home/open/frank-group.cc", own + "/frank.cc");
    write_owned("/home/alice/containers/carol.cc", container("carol"), alice.uid, alice.gid, 0600);
    write_owned("/home/alice/containers/dave.cc", container("dave"), alice.uid, alice.gid, 0600);
    write_owned("/home/alice/containers/erin.cc", container("erin"), alice.uid, alice.gid, 0600);
    write_owned("/home/open/frank-group.cc", container("frank"), alice.uid, alice.gid, 0640);
    write_owned("/home/open/grace.cc", container("grace"), alice.uid, alice.gid, 0600);
    write_owned("/home/open/heidi.cc", container("heidi"), alice.uid, 0, 0640);
    write_owned("/home/open/ivan.cc", container("ivan"), alice.uid, alice.gid, 0640);
    write_owned(own + "/carol.cc", container("carol"), m_admin.uid, m_admin.gid, 0600);

    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const byte_vector before = file_bytes(r.file);
        open_watch watch;
        watch.add(r.file);
        const client_answer answer = add(session, r.user, r.path, prompt_ms);
        if (r.registered) {
            EXPECT_TRUE(answer.ok) << answer.describe();
        } else {
            EXPECT_EQ(answer.category, "nrvctl") << answer.describe();
            EXPECT_EQ(answer.error, nrvctl_invalid_request) << answer.describe();
            EXPECT_EQ(watch.touched(), std::set<std::string>{}) << "read by the daemon";
        }
        EXPECT_EQ(identify(session, r.user), r.registered ? 1u : 2u);
        EXPECT_EQ(exists(r.file), !r.deleted);
        if (!r.deleted) {
            EXPECT_EQ(file_bytes(r.file), before);
        }
    }
    EXPECT_TRUE(fs::is_symlink(own + "/erin.cc"));
    EXPECT_TRUE(fs::is_symlink(own + "/frank.cc"));
    ::umount2("/home", MNT_DETACH);
}

// Whatever the path names, if it is no container file the administrator
// may read, the answer is one and the same, so that it tells nothing of
// what exists where; nothing but a regular file is opened to find out,
// no terminal becomes the daemon's, and the daemon serves on.
TEST_F(Users, AddAnswersOneErrorForEveryPathItCannotUseAndOpensNoneOfThem)
{
    const account alice = m_sandbox->add_account("alice");
    m_sandbox->add_account("carol");
    kill_daemon();
    start_daemon(true);
    ASSERT_EQ(::getsid(m_daemon->pid()), m_daemon->pid()) << "the daemon leads no session";
    fs::create_directories("/home");
    ASSERT_EQ(::mount("tmpfs", "/home", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    const std::string own = "/home/" + admin.login;
    make_owned_directory(own, m_admin.uid, m_admin.gid, 0700);
    make_owned_directory("/home/alice", alice.uid, alice.gid, 0755);
    fs::create_directory(own + "/directory");
    ASSERT_EQ(::mkfifo((own + "/fifo").c_str(), 0666), 0);
    ASSERT_EQ(::mknod((own + "/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    write_owned(own + "/large", byte_vector(2 * 1024 * 1024, 'x'), m_admin.uid, m_admin.gid, 0600);
    write_owned("/home/alice/carol.cc", m_data.make_user_container("carol password"), alice.uid, alice.gid, 0600);
    // A terminal nobody has open on its side, which a session leader
    // opening it without O_NOCTTY would take as its controlling one.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string tty = ::ptsname(master);
    ASSERT_EQ(::chmod(tty.c_str(), 0666), 0);
    test_client session = admin_account_session();

    // The administrator does not learn the cause; the machine's does.
    const std::string no_container = "not a regular file of a container's size";
    const struct {
        const char* what;
        std::string path;
        bool watched;
        std::string cause;
    } rows[] = {
        {"nothing there", own + "/missing", false, "No such file or directory"},
        {"a directory", own + "/directory", true, no_container},
        {"a FIFO", own + "/fifo", true, no_container},
        {"a character device", own + "/null", true, no_container},
        {"/dev/null", "/dev/null", false, no_container},
        {"a terminal", tty, true, no_container},
        {"a file larger than a container", own + "/large", true, no_container},
        {"another account's file", "/home/alice/carol.cc", true, "Permission denied"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        open_watch watch;
        if (r.watched)
            watch.add(r.path);
        const client_answer answer = add(session, "carol", r.path, prompt_ms);
        EXPECT_EQ(answer.category, "nrvctl") << answer.describe();
        EXPECT_EQ(answer.error, nrvctl_invalid_request) << answer.describe();
        EXPECT_TRUE(
            m_sandbox->journal().wait_for(journal_line(journal_priority::warning, "nrvctld",
                                                       "Unable to read the container file \"" + r.path + "\" as uid " +
                                                           std::to_string(m_admin.uid) + ": " + r.cause)));
        EXPECT_EQ(watch.touched(), std::set<std::string>{}) << "opened by the daemon";
        EXPECT_EQ(identify(session, "carol"), 2u);
        EXPECT_EQ(controlling_tty(m_daemon->pid()), 0) << "the daemon took a terminal";
    }
    ::close(master);
    EXPECT_TRUE(exists("/home/alice/carol.cc"));
    write_owned(own + "/carol.cc", m_data.make_user_container("carol password"), m_admin.uid, m_admin.gid, 0600);
    const client_answer added = add(session, "carol", own + "/carol.cc");
    EXPECT_TRUE(added.ok) << added.describe();
    EXPECT_FALSE(exists(own + "/carol.cc"));
    ::umount2("/home", MNT_DETACH);
}

// The links of "/proc" lead into other processes' directories and files;
// the administrator's account may not follow those of a root process, and
// neither may the daemon acting for him. A root process works inside a tree
// only root may enter: its working directory, its root and a descriptor it
// holds are there, and Add through each answers the one error, registers
// nobody and leaves the file.
TEST_F(Users, AddThroughAnotherAccountsProcessReachesNoFurtherThanTheAdministrator)
{
    const std::string shut = "/var/tmp/root-only";
    const std::string inner = shut + "/plans";
    make_owned_directory(inner, 0, 0, 0755);
    ASSERT_EQ(::chmod(shut.c_str(), 0700), 0);
    constexpr int held_fd = 100;
    nrvtest::child_processes children;
    const pid_t root_process = nrvtest::start_waiting_child(
        [&inner] {
            const int fd = ::open(inner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            return fd >= 0 && ::dup2(fd, held_fd) == held_fd && ::chdir(inner.c_str()) == 0 &&
                   ::chroot(inner.c_str()) == 0;
        },
        children.pids());
    ASSERT_GT(root_process, 0);
    const std::string proc = "/proc/" + std::to_string(root_process);
    test_client session = admin_account_session();

    const struct {
        std::string user;
        std::string path;
    } rows[] = {
        {"carol", proc + "/cwd/carol.cc"},
        {"dave", proc + "/root/dave.cc"},
        {"erin", proc + "/fd/" + std::to_string(held_fd) + "/erin.cc"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        m_sandbox->add_account(r.user);
        const std::string file = inner + "/" + r.user + ".cc";
        write_owned(file, m_data.make_user_container(r.user + " password"), 0, 0, 0644);
        // The administrator's own open is refused.
        EXPECT_NE(m_sandbox->start({"/bin/sh", "-c", "exec 3<\"$0\"", r.path}, m_admin).wait(), 0);
        const client_answer answer = add(session, r.user, r.path, prompt_ms);
        EXPECT_EQ(answer.category, "nrvctl") << answer.describe();
        EXPECT_EQ(answer.error, nrvctl_invalid_request) << answer.describe();
        EXPECT_EQ(identify(session, r.user), 2u);
        EXPECT_TRUE(exists(file));
    }
}

// A removal answered Success holds: it is saved before the answer, so a
// daemon killed right after it does not bring the user back, and the
// removed user cannot open a session any more.
TEST_F(Users, RemoveHoldsAcrossAKill)
{
    const account alice = m_sandbox->add_account("alice");
    test_client session = admin_session();
    ASSERT_TRUE(add(session, "alice", container_for("alice")).ok);

    client_answer answer = session.call(sys::user_manage::admin::remove(), profile("nobody"));
    EXPECT_EQ(answer.error, nrvctl_user_not_exist) << answer.describe();
    answer = session.call(sys::user_manage::admin::remove(), profile("alice", "/ignored"));
    EXPECT_TRUE(answer.ok) << answer.describe();
    EXPECT_EQ(identify(session, "alice"), 2u);
    answer = session.call(sys::user_manage::admin::remove(), profile("alice"));
    EXPECT_EQ(answer.error, nrvctl_user_not_exist) << answer.describe();

    kill_daemon();
    start_daemon();
    test_client later = admin_session();
    EXPECT_EQ(identify(later, "alice"), 2u);
    test_client own = m_sandbox->start_client(alice);
    EXPECT_FALSE(own.handshake("alice", "alice password").ok);
}

// A removal whose save fails (the service directory full) answers the
// error and keeps the user, in memory and in the file.
TEST_F(Users, RemoveWhoseSaveFailsKeepsTheUser)
{
    const account alice = m_sandbox->add_account("alice");
    {
        test_client session = admin_session();
        ASSERT_TRUE(add(session, "alice", container_for("alice")).ok);
    }
    m_daemon->signal(SIGTERM);
    ASSERT_EQ(m_daemon->wait(), 0) << m_daemon->err();
    const std::string service_dir = system_sandbox::default_service_dir;
    const std::string saved = "/var/tmp/service-files";
    fs::copy(service_dir, saved, fs::copy_options::recursive);
    ASSERT_EQ(::mount("tmpfs", service_dir.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << std::strerror(errno);
    fs::copy(saved, service_dir, fs::copy_options::recursive);
    start_daemon();
    {
        std::ofstream filler(service_dir + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            ;
    }

    test_client session = admin_session();
    const client_answer answer = session.call(sys::user_manage::admin::remove(), profile("alice"));
    EXPECT_FALSE(answer.ok) << "the save had no room: " << answer.describe();
    EXPECT_EQ(answer.status, 255u) << answer.describe();
    EXPECT_EQ(identify(session, "alice"), 1u);
    {
        test_client own = m_sandbox->start_client(alice);
        EXPECT_TRUE(own.handshake("alice", "alice password").ok);
    }

    // The file still holds her too; with room again the removal goes through.
    kill_daemon();
    fs::remove(service_dir + "/filler");
    start_daemon();
    test_client later = admin_session();
    EXPECT_EQ(identify(later, "alice"), 1u);
    EXPECT_TRUE(later.call(sys::user_manage::admin::remove(), profile("alice")).ok);
    EXPECT_EQ(identify(later, "alice"), 2u);
    later.finish();
    m_daemon->signal(SIGTERM);
    EXPECT_EQ(m_daemon->wait(), 0) << m_daemon->err();
    ::umount2(service_dir.c_str(), MNT_DETACH);
}

// Identifiers are handed out again: a session bound to a removed user
// must not reach the user who now holds that identifier.
TEST_F(Users, ARemovedUsersSessionDoesNotReachTheNextHolderOfItsIdentifier)
{
    const account alice = m_sandbox->add_account("alice");
    m_sandbox->add_account("bob");
    test_client session = admin_session();
    ASSERT_TRUE(add(session, "alice", container_for("alice")).ok);
    test_client own = m_sandbox->start_client(alice);
    client_answer answer = own.handshake("alice", "alice password");
    ASSERT_TRUE(answer.ok) << answer.describe();
    answer = own.call(sys::status::get_info());
    ASSERT_TRUE(answer.ok) << answer.describe();

    ASSERT_TRUE(session.call(sys::user_manage::admin::remove(), profile("alice")).ok);
    ASSERT_TRUE(add(session, "bob", container_for("bob")).ok);
    for (const client_answer& refused :
         {own.call(sys::status::get_info()), own.call(sys::user_manage::user::get_material())}) {
        EXPECT_EQ(refused.error, database_user_not_found) << refused.describe();
        EXPECT_TRUE(refused.payload.empty());
    }
}

// Identify on any session: 1 for a registered user only.
TEST_F(Users, IdentifyTellsRegisteredUsersOnly)
{
    m_sandbox->add_account("alice");
    test_client session = admin_session();
    ASSERT_TRUE(add(session, "alice", container_for("alice")).ok);
    test_client plain = m_sandbox->start_client();
    ASSERT_TRUE(plain.open().ok);

    const struct {
        std::string name;
        unsigned status;
    } cases[] = {{"alice", 1}, {admin.login, 2}, {"", 2}, {"alic", 2}, {"ghost", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(identify(session, c.name), c.status);
        EXPECT_EQ(identify(plain, c.name), c.status);
    }
}

}  // namespace
