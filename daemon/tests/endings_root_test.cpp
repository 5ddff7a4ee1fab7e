// What one account's processes on her disk can make the daemon hold while
// her forced unmount ends them: never so many descriptors that another
// account's request fails or waits. The test build of the daemon runs in
// the whole-system sandbox over the encrypting driver's stand-in
// (support/stand_in_daemon.cpp), at the limit of descriptors a service
// gets, 1024; clients run as the sandbox's accounts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_sandbox.h"
#include "disk_steps.h"
#include "foundation/nrvpath.h"
#include "session/bus_names.h"
#include "session/system_iface.h"
#include "testsupport/stalled_fuse.h"

#ifndef NRVCTLD_STAND_IN_PROGRAM
#error "NRVCTLD_STAND_IN_PROGRAM must name the daemon's build over the driver's stand-in"
#endif
#ifndef NRVTEST_STALL
#error "NRVTEST_STALL must name nrvtest_stall"
#endif

namespace {

using namespace nrvtest;
using namespace nrvtest::vm;
namespace fs = std::filesystem;
namespace sys = dbus_iface::system;

// The soft and hard limits of descriptors a service gets unless its unit
// says otherwise is 1024 and far above; the daemon runs here with both at
// 1024, and every ending together may hold a part of it only.
constexpr rlim_t service_limit = 1024;
constexpr int descriptor_bound = 512;
// How long any one request may take to be answered here: her ending is
// bounded by ten seconds, and a request beside it by far less.
constexpr int answered_within_ms = 30000;
constexpr int her_processes = 700;
constexpr int held_in_the_kernel = 3;

std::string text_of(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number of descriptors the process has open now; -1 once it is gone.
int open_descriptors(pid_t pid)
{
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count;
}

// The largest number of descriptors the process held, sampled every
// millisecond or two while this object lives.
class descriptor_sampler {
public:
    explicit descriptor_sampler(pid_t pid)
        : m_thread([this, pid] {
              while (!m_stop.load()) {
                  const int now = open_descriptors(pid);
                  m_now.store(now);
                  if (now > m_peak.load())
                      m_peak.store(now);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {}
    ~descriptor_sampler() { stop(); }
    descriptor_sampler(const descriptor_sampler&) = delete;
    descriptor_sampler& operator=(const descriptor_sampler&) = delete;

    void stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    int now() const { return m_now.load(); }
    int peak() const { return m_peak.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_now{0};
    std::atomic<int> m_peak{0};
    std::thread m_thread;
};

// Whether a thread of the process has its working directory in dir: one
// held in the kernel keeps it after the others, and the process's own
// entry, have let go.
bool works_in(const fs::path& process, const std::string& dir)
{
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(process / "task", ec)) {
        std::error_code unread;
        const std::string cwd = fs::read_symlink(task.path() / "cwd", unread).string();
        if (!unread && (cwd == dir || cwd.rfind(dir + "/", 0) == 0))
            return true;
    }
    return false;
}

// The processes of uid with a thread working in dir, with their commands.
std::vector<std::pair<pid_t, std::string>> on_disk_of(uid_t uid, const std::string& dir)
{
    std::vector<std::pair<pid_t, std::string>> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid)
            continue;
        if (!works_in(entry.path(), dir))
            continue;
        std::string command = text_of(entry.path() / "comm");
        if (!command.empty() && command.back() == '\n')
            command.pop_back();
        found.emplace_back(static_cast<pid_t>(std::stol(name)), command);
    }
    return found;
}

std::vector<std::string> arguments(const dbus_iface::iface& method)
{
    return {"call", method.path(), method.interface(), method.method(), "-"};
}

class Endings : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for the sandbox, loop devices and mounts";
        m_box = std::make_unique<daemon_sandbox>();
        ASSERT_EQ(::mkdir(nrvpath::vd_image_dir, 0755), 0) << std::strerror(errno);
        // Started below the service's limit: the daemon raises its soft
        // limit to the hard one itself.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        const rlimit service{service_limit / 2, service_limit};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &service), 0);
        m_daemon = &m_box->sandbox().start({NRVCTLD_STAND_IN_PROGRAM});
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_TRUE(m_box->sandbox().wait_for_name(dbus::bus::server, 60000, m_daemon)) << m_daemon->err();
        m_admin = std::make_unique<test_client>(m_box->admin_session());
    }

    void TearDown() override
    {
        if (!m_box)
            return;
        m_admin.reset();
        if (m_daemon != nullptr && m_daemon->running()) {
            m_daemon->signal(SIGTERM);
            EXPECT_EQ(m_daemon->wait(), 0) << m_daemon->err();
        }
        // What the case made, and no more: the loop devices of the machine
        // are other tests' and its own.
        for (const auto& [directory, image] : m_disks)
            release_disk(directory, image);
        m_box.reset();
    }

    disk_user add_user(const std::string& login)
    {
        disk_user user;
        const client_answer added = register_user(*m_box, *m_admin, login, user);
        EXPECT_TRUE(added.ok) << "Add " << login << ": " << added.describe();
        const client_answer created = create_disk(*m_admin, login, user.image, "ext4", 16 << 20);
        EXPECT_TRUE(created.ok) << "Create " << login << ": " << created.describe() << "\n" << logged();
        m_disks.emplace_back(mount_dir(login), user.image);
        return user;
    }

    test_client session_of(const disk_user& user) { return m_box->session(user.who, user.who.login, user.password); }

    client_answer mount(test_client& session, const disk_user& user)
    {
        std::string error;
        const byte_vector key = recover_disk_key(session, user.password, error);
        if (key.empty()) {
            client_answer failed;
            failed.message = error;
            return failed;
        }
        session.send({"call", sys::disk_manage::user::mount().path(), sys::disk_manage::user::mount().interface(),
                      sys::disk_manage::user::mount().method(), hex(key)});
        return session.answer(answered_within_ms);
    }

    // The daemon's warnings, each on a line.
    std::string warnings()
    {
        std::string lines;
        for (const journal_entry& e : m_box->journal().entries()) {
            if (e.domain() == "nrvctld" && e.priority() == journal_priority::warning)
                lines += e.message() + "\n";
        }
        return lines;
    }

    // Everything the daemon logged, for a failure's message.
    std::string logged()
    {
        std::string lines;
        for (const journal_entry& e : m_box->journal().entries())
            lines += e.message() + "\n";
        return lines;
    }

    std::unique_ptr<daemon_sandbox> m_box;
    sandbox_process* m_daemon = nullptr;
    std::unique_ptr<test_client> m_admin;
    // Each user's mount directory and image.
    std::vector<std::pair<std::string, std::string>> m_disks;
};

// alice has 700 processes on her disk that ignore SIGTERM, and some held in
// the kernel by a FUSE server of hers that never answers, which SIGKILL
// cannot end; she asks for her forced unmount. While it runs, bob's forced
// unmount and close take his disk down and are answered, carol's status
// request is answered and her Mount works: the daemon never holds more than
// a part of its descriptors. alice hears that her disk is busy, and the log
// names each of her processes still on it. Afterwards nothing of her
// ending is left: bob's next forced unmount works as ever.
TEST_F(Endings, OneAccountsProcessesNeverRunTheDaemonOutOfDescriptors)
{
    const std::string limits = text_of("/proc/" + std::to_string(m_daemon->pid()) + "/limits");
    EXPECT_NE(limits.find("Max open files            1024                 1024"), std::string::npos) << limits;

    const disk_user alice = add_user("alice");
    const disk_user bob = add_user("bob");
    const disk_user carol = add_user("carol");
    test_client hers = session_of(alice);
    test_client his = session_of(bob);
    test_client carols = session_of(carol);
    ASSERT_TRUE(mount(hers, alice).ok);
    ASSERT_TRUE(mount(his, bob).ok);
    const std::string dir = mount_dir("alice");

    system_sandbox& machine = m_box->sandbox();
    sandbox_process& many =
        machine.start({"/bin/sh", "-c",
                       "trap '' TERM; cd '" + dir + "' || exit 1; i=0; while [ $i -lt " +
                           std::to_string(her_processes) + " ]; do sleep 100000 & i=$((i+1)); done; echo ready; wait"},
                      alice.who);
    for (int i = 0; i < 3000 && many.out() != "ready\n" && many.running(); ++i)
        ::usleep(20000);
    ASSERT_EQ(many.out(), "ready\n") << many.err();
    const std::string stall = machine.install_program(NRVTEST_STALL);
    const std::string held = "/run/nrvtest/fuse";
    ASSERT_TRUE(fs::create_directories(held));
    stalled_fuse fuse(held);
    std::vector<sandbox_process*> stalled;
    for (int i = 0; i < held_in_the_kernel; ++i) {
        sandbox_process& p = machine.start({stall, "memory", fuse.file(), dir}, alice.who);
        for (int j = 0; j < 3000 && p.out() != "stalled\n" && p.running(); ++j)
            ::usleep(20000);
        ASSERT_EQ(p.out(), "stalled\n") << p.err();
        stalled.push_back(&p);
    }

    rlimit in_force{};
    ASSERT_EQ(::prlimit(m_daemon->pid(), RLIMIT_NOFILE, nullptr, &in_force), 0);
    const int before = open_descriptors(m_daemon->pid());
    descriptor_sampler sampler(m_daemon->pid());
    m_box->journal().clear();
    ASSERT_TRUE(hers.send(arguments(sys::disk_manage::user::force_unmount())));
    // bob's requests come once hers holds what it takes for her processes.
    const int busy = std::min(before + 48, static_cast<int>(in_force.rlim_cur) - 64);
    for (int i = 0; i < 2000 && sampler.now() < busy; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    ASSERT_TRUE(his.send(arguments(sys::disk_manage::user::force_unmount())));
    const client_answer his_forced = his.answer(answered_within_ms);
    EXPECT_TRUE(his_forced.ok) << "bob's ForceUnmount: " << his_forced.describe();
    EXPECT_EQ(mount_at(mount_dir("bob")).source, "");
    const client_answer status = carols.ask(arguments(sys::disk_manage::user::get_status()), answered_within_ms);
    EXPECT_TRUE(status.ok) << "carol's GetStatus: " << status.describe();
    const client_answer carols_mount = mount(carols, carol);
    EXPECT_TRUE(carols_mount.ok) << "carol's Mount: " << carols_mount.describe();
    EXPECT_NE(mount_at(mount_dir("carol")).source, "");
    const client_answer his_mount = mount(his, bob);
    EXPECT_TRUE(his_mount.ok) << "bob's Mount: " << his_mount.describe();
    const client_answer his_close = his.ask({"close"}, answered_within_ms);
    EXPECT_TRUE(his_close.ok) << "bob's Close: " << his_close.describe();
    EXPECT_EQ(mount_at(mount_dir("bob")).source, "");

    const client_answer her_forced = hers.answer(answered_within_ms);
    EXPECT_EQ(her_forced.error, EBUSY) << her_forced.describe();
    EXPECT_EQ(her_forced.category, "generic") << her_forced.describe();
    // What is left of hers on the disk: what SIGKILL cannot end.
    const auto left = on_disk_of(alice.who.uid, dir);
    EXPECT_EQ(left.size(), static_cast<std::size_t>(held_in_the_kernel)) << warnings();
    const std::string logged = warnings();
    std::string unnamed;
    for (const auto& [pid, command] : left) {
        const std::string named = std::to_string(pid) + " (" + command + ")";
        if (logged.find(named) == std::string::npos)
            unnamed += " " + named;
    }
    EXPECT_EQ(unnamed, "") << "not named in the log:\n" << logged;

    // Nothing of her ending is left for bob's next one to wait on.
    test_client again = session_of(bob);
    ASSERT_TRUE(mount(again, bob).ok);
    const client_answer forced_again =
        again.ask(arguments(sys::disk_manage::user::force_unmount()), answered_within_ms);
    EXPECT_TRUE(forced_again.ok) << "bob's later ForceUnmount: " << forced_again.describe();
    EXPECT_EQ(mount_at(mount_dir("bob")).source, "");
    sampler.stop();
    RecordProperty("peak_descriptors", sampler.peak());
    EXPECT_LT(sampler.peak(), descriptor_bound) << "the daemon held " << sampler.peak() << " descriptors";

    // Once her FUSE server lets go, her next forced unmount goes through.
    fuse.release();
    for (sandbox_process* p : stalled) {
        p->signal(SIGKILL);
        EXPECT_NE(p->wait(answered_within_ms), sandbox_process::still_running);
    }
    many.signal(SIGKILL);
    many.wait(answered_within_ms);
    EXPECT_TRUE(hers.ask(arguments(sys::disk_manage::user::force_unmount()), answered_within_ms).ok);
    EXPECT_TRUE(carols.ask(arguments(sys::disk_manage::user::unmount()), answered_within_ms).ok);
}

}  // namespace
