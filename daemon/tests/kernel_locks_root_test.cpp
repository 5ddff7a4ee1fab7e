// What the daemon answers while another process sleeps in the kernel with a
// lock the daemon's own steps take: a page of a file of a FUSE server that
// never answers a read, passed as a system call's buffer, keeps the call
// asleep with what it locked for as long as the server likes
// (vm/lock_holders.h). Listing "/nrv" holds that directory's lock; asking
// for the quota state of a disk's file system by its device's name, which
// any account may do, holds the file system's super-block lock, which its
// end and any new mount of it take; the owner listing her own disk's root
// holds the root's lock, which a change of its owner or mode takes. Whatever
// they hold, every request is answered within a bound, and what the daemon
// answers stays true once they let go.
//
// The test build of the daemon runs in the whole-system sandbox over the
// encrypting driver's stand-in (support/stand_in_daemon.cpp); clients and
// holders run as the sandbox's accounts.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "daemon_sandbox.h"
#include "database/requests.h"
#include "disk_steps.h"
#include "foundation/nrvpath.h"
#include "lock_holders.h"
#include "session/bus_names.h"
#include "session/system_iface.h"
#include "testsupport/eventually.h"
#include "testsupport/mount_copy.h"
#include "testsupport/waiting_child.h"

#ifndef NRVCTLD_STAND_IN_PROGRAM
#error "NRVCTLD_STAND_IN_PROGRAM must name the daemon's build over the driver's stand-in"
#endif
#ifndef NRVTEST_STALL
#error "NRVTEST_STALL must name nrvtest_stall"
#endif

namespace {

using namespace nrvtest;
using namespace nrvtest::vm;
namespace sys = dbus_iface::system;

// The daemon's answer to a step that did not finish in time because
// another process holds what it waits on.
constexpr int held_by_another_process = 8214;
constexpr auto bound = std::chrono::milliseconds(answered_within_ms);

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> step(const dbus_iface::iface& method, const std::string& payload = "-")
{
    return {"call", method.path(), method.interface(), method.method(), payload};
}

std::vector<std::string> get_status()
{
    return step(sys::disk_manage::user::get_status());
}

std::vector<std::string> unmount()
{
    return step(sys::disk_manage::user::unmount());
}

// The owner's request that lets go of her disk that way, sent without
// waiting for its answer.
bool send_let_go(test_client& session, way how)
{
    switch (how) {
    case way::close:
        return session.send({"close"});
    case way::unmount:
        return session.send(unmount());
    case way::force:
        return session.send(step(sys::disk_manage::user::force_unmount()));
    }
    return false;
}

bool send_mount(test_client& session, const byte_vector& key)
{
    return session.send(step(sys::disk_manage::user::mount(), hex(key)));
}

// "/nrv" as the daemon must keep it: root's, searched by every account and
// listed by none but root.
std::string shared_directory_state()
{
    struct stat st {};
    if (::stat(nrvpath::vd_mount_dir, &st) != 0)
        return std::strerror(errno);
    char text[64];
    std::snprintf(text, sizeof(text), "%u:%u, mode %o", st.st_uid, st.st_gid, st.st_mode & 07777U);
    return text;
}
constexpr char as_it_must_be[] = "0:0, mode 711";

class KernelLocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for the sandbox, loop devices and mounts";
        m_box = std::make_unique<daemon_sandbox>();
        ASSERT_EQ(::mkdir(nrvpath::vd_image_dir, 0755), 0) << std::strerror(errno);
        m_holders = std::make_unique<lock_holders>(m_box->sandbox(), NRVTEST_STALL);
    }

    void TearDown() override
    {
        if (!m_box)
            return;
        // The holders first: the daemon may sleep on what they hold, and
        // no signal ends a process that sleeps so.
        EXPECT_TRUE(m_holders->let_go()) << "a holder did not end once the server let go";
        m_admin.reset();
        if (m_daemon != nullptr && m_daemon->running()) {
            m_daemon->signal(SIGTERM);
            if (m_daemon->wait(answered_within_ms) == sandbox_process::still_running) {
                ADD_FAILURE() << "the daemon did not end on SIGTERM";
                m_daemon->signal(SIGKILL);
                m_daemon->wait(answered_within_ms);
            }
        }
        m_children.end_all();
        for (const auto& [directory, image] : m_disks)
            release_disk(directory, image);
        if (!m_own_file_system.empty())
            ::umount2(m_own_file_system.c_str(), MNT_DETACH);
        m_holders.reset();
        m_box.reset();
    }

    void start_daemon()
    {
        m_daemon = &m_box->sandbox().start({NRVCTLD_STAND_IN_PROGRAM});
        ASSERT_TRUE(m_box->sandbox().wait_for_name(dbus::bus::server, answered_within_ms, m_daemon)) << m_daemon->err();
        m_admin = std::make_unique<test_client>(m_box->admin_session());
    }

    // A user registered through Add, with a disk of that type unless the
    // type is empty.
    disk_user add_user(const std::string& login, const std::string& type = "")
    {
        disk_user user;
        const client_answer added = register_user(*m_box, *m_admin, login, user);
        EXPECT_TRUE(added.ok) << "Add " << login << ": " << added.describe();
        if (type.empty())
            return user;
        // xfs asks for 300 MiB at least.
        const std::uint64_t size = type == "xfs" ? std::uint64_t{320} << 20 : std::uint64_t{16} << 20;
        const client_answer created = create_disk(*m_admin, login, user.image, type, size);
        EXPECT_TRUE(created.ok) << "Create " << login << ", " << type << ": " << created.describe();
        m_disks.emplace_back(mount_dir(login), user.image);
        return user;
    }

    account add_account(const std::string& login) { return m_box->sandbox().add_account(login); }
    test_client session_of(const disk_user& user) { return m_box->session(user.who, user.who.login, user.password); }

    // The key the session opener recovers, asked before anything is held.
    byte_vector key_of(test_client& session, const disk_user& user)
    {
        std::string error;
        byte_vector key = recover_disk_key(session, user.password, error);
        EXPECT_EQ(key.size(), 32u) << error;
        return key;
    }

    client_answer mount(test_client& session, const byte_vector& key)
    {
        if (!send_mount(session, key))
            return {};
        return session.answer(answered_within_ms);
    }

    // Once nothing holds the owner's device any more, her next request
    // releases it and the loop device under it.
    void expect_released_once_free(const std::string& device, const disk_user& owner)
    {
        ASSERT_TRUE(eventually([&device] { return !device_held(device); }, bound))
            << device << " stays held once everything let go";
        test_client session = session_of(owner);
        const client_answer status = session.ask(get_status(), answered_within_ms);
        EXPECT_TRUE(status.ok) << owner.who.login << "'s GetStatus: " << status.describe();
        EXPECT_TRUE(krtcc_devices().empty());
        EXPECT_TRUE(loops_holding(owner.image).empty());
    }

    // An ext4 file system in the file, made anew.
    void make_image_file_system(const std::string& file)
    {
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file).close();
        std::filesystem::resize_file(file, std::uint64_t{128} << 20);
        sandbox_process& made = m_box->sandbox().start({"/sbin/mkfs.ext4", "-q", "-F", file});
        ASSERT_EQ(made.wait(answered_within_ms), 0) << made.err();
    }

    // The file system in the file mounted on the directory through a loop
    // device of its own, which goes with the mount: a mount of its own, so
    // no name in it is in the kernel's cache yet.
    void mount_fresh(const std::string& file, const std::string& directory)
    {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        ASSERT_GE(control, 0) << std::strerror(errno);
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        ::close(control);
        ASSERT_GE(number, 0) << std::strerror(errno);
        const std::string node = "/dev/loop" + std::to_string(number);
        const int backing = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        const int loop = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        const bool attached = backing >= 0 && loop >= 0 && ::ioctl(loop, LOOP_CONFIGURE, &config) == 0;
        const int attach_error = errno;
        const bool mounted = attached && ::mount(node.c_str(), directory.c_str(), "ext4", 0, nullptr) == 0;
        const int mount_error = errno;
        if (loop >= 0)
            ::close(loop);
        if (backing >= 0)
            ::close(backing);
        ASSERT_TRUE(attached) << node << ": " << std::strerror(attach_error);
        ASSERT_TRUE(mounted) << node << " on " << directory << ": " << std::strerror(mount_error);
        m_own_file_system = directory;
        ASSERT_EQ(::chmod(directory.c_str(), 0755), 0) << std::strerror(errno);
    }

    std::unique_ptr<daemon_sandbox> m_box;
    std::string m_own_file_system;
    std::unique_ptr<lock_holders> m_holders;
    sandbox_process* m_daemon = nullptr;
    std::unique_ptr<test_client> m_admin;
    child_processes m_children;
    std::vector<std::pair<std::string, std::string>> m_disks;
};

struct shared_row {
    const char* name;
    // "/nrv" as a machine may have it before the daemon first runs: made
    // by hand, listable by all.
    bool made_open_before;
};

void PrintTo(const shared_row& row, std::ostream* out)
{
    *out << row.name;
}

class SharedDirectory : public KernelLocks, public ::testing::WithParamInterface<shared_row> {};

// carol, whom the daemon does not know, lists "/nrv" into the page, or may
// not list it at all; the administrator's Add of a new user, which makes
// the user's directory there, is answered with success, and bob's GetStatus
// is answered meanwhile. "/nrv" is searched by all and listed by root alone
// from the daemon's start, whatever it was before.
TEST_P(SharedDirectory, AListerOfItHoldsNeitherAnAddNorAnotherRequest)
{
    if (GetParam().made_open_before) {
        ASSERT_EQ(::mkdir(nrvpath::vd_mount_dir, 0755), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(nrvpath::vd_mount_dir, 0755), 0);
    }
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    if (::access(nrvpath::vd_mount_dir, F_OK) == 0) {
        EXPECT_EQ(shared_directory_state(), as_it_must_be) << "once the daemon has started";
    }
    const disk_user bob = add_user("bob");
    EXPECT_EQ(shared_directory_state(), as_it_must_be) << "after an Add";
    const account carol = add_account("carol");
    test_client his = session_of(bob);
    disk_user dave{add_account("dave"), "dave's password", "", ""};
    dave.container = m_box->sandbox().write_own_file(m_box->admin(), "dave.container",
                                                     m_box->data().make_user_container(dave.password));

    std::string why;
    const lock_holders::outcome listed = m_holders->hold("list", nrvpath::vd_mount_dir, carol, why);
    ASSERT_NE(listed, lock_holders::outcome::failed) << why;
    ASSERT_TRUE(m_admin->send(
        step(sys::user_manage::admin::add(), hex(Container::Profile("dave", dave.container).serialize()))));
    const client_answer status = his.ask(get_status(), answered_within_ms);
    EXPECT_TRUE(status.ok) << "bob's GetStatus while carol lists /nrv: " << status.describe();
    const client_answer added = m_admin->answer(answered_within_ms);
    EXPECT_TRUE(added.ok) << "the Add of dave while carol lists /nrv: " << added.describe();
    EXPECT_EQ(shared_directory_state(), as_it_must_be) << "after the Add of dave";
}

INSTANTIATE_TEST_SUITE_P(Before, SharedDirectory,
                         ::testing::Values(shared_row{"missing", false}, shared_row{"made_open", true}),
                         [](const ::testing::TestParamInfo<shared_row>& info) { return info.param.name; });

// carol lists "/nrv" into the page from before the daemon's start, while
// "/nrv" is open to all: a descriptor she opened then lists it still,
// whatever its mode becomes. The daemon takes its bus name all the same,
// and changes nothing there while she holds it: the administrator's Add,
// which would make the user's directory there, is answered with the busy
// answer, and bob's GetStatus meanwhile. Once she lets go, the Add goes
// through and "/nrv" is as it must be.
TEST_F(KernelLocks, AListerFromBeforeTheStartHoldsNeitherTheStartNorAnAdd)
{
    ASSERT_EQ(::mkdir(nrvpath::vd_mount_dir, 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(nrvpath::vd_mount_dir, 0755), 0);
    // bob registered before, his directory not yet made.
    const user_account bob = m_box->add_user("bob", "bob's password");
    const account carol = add_account("carol");
    std::string why;
    ASSERT_EQ(m_holders->hold("list", nrvpath::vd_mount_dir, carol, why), lock_holders::outcome::held) << why;

    ASSERT_NO_FATAL_FAILURE(start_daemon());
    test_client his = m_box->session(bob.who, bob.who.login, bob.password);
    const client_answer status = his.ask(get_status(), answered_within_ms);
    EXPECT_TRUE(status.ok) << "bob's GetStatus while carol lists /nrv: " << status.describe();
    disk_user dave{add_account("dave"), "dave's password", "", ""};
    dave.container = m_box->sandbox().write_own_file(m_box->admin(), "dave.container",
                                                     m_box->data().make_user_container(dave.password));
    const std::vector<std::string> add_dave =
        step(sys::user_manage::admin::add(), hex(Container::Profile("dave", dave.container).serialize()));
    const client_answer held = m_admin->ask(add_dave, answered_within_ms);
    EXPECT_FALSE(held.ok) << "the Add of dave while carol lists /nrv";
    EXPECT_EQ(held.category, "nrvctl") << held.describe();
    EXPECT_EQ(held.error, held_by_another_process) << held.describe();
    if (HasFailure())
        return;

    ASSERT_TRUE(m_holders->let_go()) << "carol's lister did not come free";
    const client_answer added = m_admin->ask(add_dave, answered_within_ms);
    EXPECT_TRUE(added.ok) << "the Add of dave once carol let go: " << added.describe();
    EXPECT_EQ(shared_directory_state(), as_it_must_be) << "after the Add of dave";
}

// The administrator names as his container file one whose reads never come
// (a FUSE server of his, or another's he may read): his Add is answered
// with the busy answer, and bob's GetStatus meanwhile; the file is not
// deleted, and no user is registered.
TEST_F(KernelLocks, AContainerFileThatNeverAnswersHoldsNoAdd)
{
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const disk_user bob = add_user("bob");
    test_client his = session_of(bob);
    add_account("dave");
    ASSERT_TRUE(m_admin->send(
        step(sys::user_manage::admin::add(), hex(Container::Profile("dave", m_holders->stalled_file()).serialize()))));
    const client_answer status = his.ask(get_status(), answered_within_ms);
    EXPECT_TRUE(status.ok) << "bob's GetStatus while the Add reads a file that never answers: " << status.describe();
    const client_answer held = m_admin->answer(answered_within_ms);
    EXPECT_FALSE(held.ok) << "the Add of a container file that never answers";
    EXPECT_EQ(held.category, "nrvctl") << held.describe();
    EXPECT_EQ(held.error, held_by_another_process) << held.describe();
    ASSERT_TRUE(m_holders->let_go());
    EXPECT_FALSE(m_box->registered("dave"));
}

// carol lists the sandbox's "/" into the page and has a change of it queued
// behind: every look-up in "/" that the kernel has not cached waits for
// her. The administrator's Add of dave, whose directory goes into "/nrv",
// which is there already, is answered with success, and bob's GetStatus
// meanwhile.
TEST_F(KernelLocks, AListerOfTheRootHoldsNoAdd)
{
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const disk_user bob = add_user("bob");
    test_client his = session_of(bob);
    const account carol = add_account("carol");
    disk_user dave{add_account("dave"), "dave's password", "", ""};
    dave.container = m_box->sandbox().write_own_file(m_box->admin(), "dave.container",
                                                     m_box->data().make_user_container(dave.password));
    std::string why;
    ASSERT_EQ(m_holders->hold_with_change("/", carol, why), lock_holders::outcome::held) << why;

    ASSERT_TRUE(m_admin->send(
        step(sys::user_manage::admin::add(), hex(Container::Profile("dave", dave.container).serialize()))));
    const client_answer status = his.ask(get_status(), answered_within_ms);
    EXPECT_TRUE(status.ok) << "bob's GetStatus while carol holds /: " << status.describe();
    const client_answer added = m_admin->answer(answered_within_ms);
    EXPECT_TRUE(added.ok) << "the Add of dave while carol holds /: " << added.describe();
    EXPECT_EQ(shared_directory_state(), as_it_must_be) << "after the Add of dave";
    struct stat st {};
    EXPECT_EQ(::stat(mount_dir("dave").c_str(), &st), 0) << "dave's directory: " << std::strerror(errno);
}

// carol lists the image directory, which every account may list, into the
// page and has a change of it queued behind. The administrator's Create of
// bob's disk there, whose image's name was never looked up, is answered
// within the bound, with success or the busy answer, and alice's GetStatus
// meanwhile; nothing of it is left in the kernel, and once carol lets go,
// a Create succeeds.
TEST_F(KernelLocks, AListerOfTheImageDirectoryHoldsNoCreate)
{
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const disk_user bob = add_user("bob");
    const disk_user alice = add_user("alice");
    test_client hers = session_of(alice);
    const account carol = add_account("carol");
    std::string why;
    ASSERT_EQ(m_holders->hold_with_change(nrvpath::vd_image_dir, carol, why), lock_holders::outcome::held) << why;

    ASSERT_TRUE(
        m_admin->send(step(sys::disk_manage::admin::create(),
                           hex(Container::Disk("bob", bob.image, "ext4", std::uint64_t{16} << 20).serialize()))));
    const client_answer status = hers.ask(get_status(), answered_within_ms);
    EXPECT_TRUE(status.ok) << "alice's GetStatus while carol holds the image directory: " << status.describe();
    const client_answer held = m_admin->answer(answered_within_ms);
    EXPECT_TRUE(held.ok || held.error == held_by_another_process)
        << "bob's Create while carol holds the image directory: " << held.describe();
    m_disks.emplace_back(mount_dir("bob"), bob.image);
    if (HasFailure())
        return;

    ASSERT_TRUE(m_holders->let_go()) << "carol's holders did not come free";
    if (held.ok)
        return;
    EXPECT_TRUE(krtcc_devices().empty());
    client_answer created;
    EXPECT_TRUE(eventually(
        [&] {
            created = create_disk(*m_admin, "bob", bob.image, "ext4", std::uint64_t{16} << 20);
            return created.ok || created.error != held_by_another_process;
        },
        bound));
    EXPECT_TRUE(created.ok) << "bob's Create once carol let go: " << created.describe();
}

// The image directory on a file system of its own, whose names the kernel
// has not cached since it was mounted (a reboot, or the reclaim of the
// cache, leaves it so); carol lists it into the page and has a change of
// it queued behind. A daemon started then takes its bus name; bob's Mount
// is answered within the bound, with success or the busy answer, alice's
// GetStatus meanwhile; once carol lets go, bob's Mount gives him his disk.
TEST_F(KernelLocks, AnImageDirectoryHeldOutOfTheCacheHoldsNoStartAndNoMount)
{
    const std::string file = "/run/nrvtest/images.ext4";
    ASSERT_NO_FATAL_FAILURE(make_image_file_system(file));
    ASSERT_NO_FATAL_FAILURE(mount_fresh(file, nrvpath::vd_image_dir));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const disk_user bob = add_user("bob", "ext4");
    const disk_user alice = add_user("alice");
    const account carol = add_account("carol");
    m_daemon->signal(SIGTERM);
    ASSERT_NE(m_daemon->wait(answered_within_ms), sandbox_process::still_running);
    m_admin.reset();
    ASSERT_EQ(::umount2(nrvpath::vd_image_dir, 0), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(mount_fresh(file, nrvpath::vd_image_dir));
    std::string why;
    ASSERT_EQ(m_holders->hold_with_change(nrvpath::vd_image_dir, carol, why), lock_holders::outcome::held) << why;

    ASSERT_NO_FATAL_FAILURE(start_daemon()) << "the start while carol holds the image directory";
    test_client his = session_of(bob);
    test_client hers = session_of(alice);
    const byte_vector key = key_of(his, bob);
    ASSERT_TRUE(send_mount(his, key));
    const client_answer status = hers.ask(get_status(), answered_within_ms);
    EXPECT_TRUE(status.ok) << "alice's GetStatus while carol holds the image directory: " << status.describe();
    const client_answer held = his.answer(answered_within_ms);
    EXPECT_TRUE(held.ok || held.error == held_by_another_process)
        << "bob's Mount while carol holds the image directory: " << held.describe();
    if (HasFailure())
        return;

    ASSERT_TRUE(m_holders->let_go()) << "carol's holders did not come free";
    client_answer mounted = held;
    EXPECT_TRUE(eventually(
        [&] {
            if (!mounted.ok)
                mounted = mount(his, key);
            return mounted.ok || mounted.error != held_by_another_process;
        },
        bound));
    EXPECT_TRUE(mounted.ok) << "bob's Mount once carol let go: " << mounted.describe();
    EXPECT_EQ(mounts_on(mount_dir("bob")), 1);
    const client_answer unmounted = his.ask(unmount(), answered_within_ms);
    EXPECT_TRUE(unmounted.ok) << unmounted.describe();
}

// The names in a directory.
std::vector<std::string> names_in(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    return names;
}

// carol names as the source of a mount of hers a path in a directory of her
// own (fusermount3 takes any such name; root's mount stands in for hers
// here), lists that directory into the page and has a change of it queued
// behind the listing: every look-up there that the kernel has not cached
// waits for her. mkfs.btrfs looks up the source of every mount. The
// administrator's Create of a btrfs disk is answered with the busy answer
// once the format's bound has passed, and the next Create at once while her
// hold lasts; nothing of either is left, and once she lets go a Create
// succeeds.
TEST_F(KernelLocks, AFormatHeldOnAPathAnotherAccountNamedHoldsNoCreate)
{
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const disk_user bob = add_user("bob");
    const disk_user dave = add_user("dave");
    const account carol = add_account("carol");
    m_box->sandbox().write_own_file(carol, "notes", {});
    const std::string hers = "/home/carol/d";
    ASSERT_EQ(::mkdir(hers.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::chown(hers.c_str(), carol.uid, carol.gid), 0) << std::strerror(errno);
    const std::string point = "/run/carols-mount";
    ASSERT_EQ(::mkdir(point.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::mount((hers + "/fresh").c_str(), point.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    std::string why;
    ASSERT_EQ(m_holders->hold("list", hers, carol, why), lock_holders::outcome::held) << why;
    sandbox_process& queued = m_box->sandbox().start({"/bin/mkdir", hers + "/queued"}, carol);
    ASSERT_TRUE(eventually([&queued] { return state_of(queued.pid()) == 'D'; }, bound))
        << "carol's change of her directory is not queued behind her listing";

    const auto asked = std::chrono::steady_clock::now();
    const client_answer held = create_disk(*m_admin, "bob", bob.image, "btrfs", std::uint64_t{160} << 20);
    EXPECT_FALSE(held.ok) << "bob's Create while a look-up of carol's path waits";
    EXPECT_EQ(held.category, "nrvctl") << held.describe();
    EXPECT_EQ(held.error, held_by_another_process) << held.describe();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(55));
    const auto next = std::chrono::steady_clock::now();
    const client_answer busy = create_disk(*m_admin, "dave", dave.image, "btrfs", std::uint64_t{160} << 20);
    EXPECT_EQ(busy.error, held_by_another_process) << "dave's Create meanwhile: " << busy.describe();
    EXPECT_LT(std::chrono::steady_clock::now() - next, bound) << "dave's Create waited on carol as well";
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(names_in(nrvpath::vd_image_dir).empty());
    if (HasFailure())
        return;

    ASSERT_TRUE(m_holders->let_go()) << "carol's lister did not come free";
    EXPECT_EQ(queued.wait(answered_within_ms), 0);
    client_answer created;
    EXPECT_TRUE(eventually(
        [&] {
            created = create_disk(*m_admin, "bob", bob.image, "btrfs", std::uint64_t{160} << 20);
            return created.ok || created.error != held_by_another_process;
        },
        bound));
    EXPECT_TRUE(created.ok) << "bob's Create once carol let go: " << created.describe();
    m_disks.emplace_back(mount_dir("bob"), bob.image);
    EXPECT_EQ(names_in(nrvpath::vd_image_dir), std::vector<std::string>{"bob.img"});
    EXPECT_EQ(::umount2(point.c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

// The module of the account database that asks the account services.
constexpr char account_services_module[] = "libnss_systemd.so.2";

// The account database of the sandbox asks for accounts and groups, after
// its files, the module of the account services, whatever the machine's own
// "/etc/nsswitch.conf" says (a minimal Debian 12 asks the files alone): a
// copy that says so, bound over it in the case's mount namespace.
void ask_the_account_services()
{
    std::ifstream machine("/etc/nsswitch.conf");
    std::string said = "passwd: files systemd\ngroup: files systemd\n";
    for (std::string line; std::getline(machine, line);)
        if (line.rfind("passwd:", 0) != 0 && line.rfind("group:", 0) != 0)
            said += line + "\n";
    const std::string copy = "/run/nrvtest/nsswitch.conf";
    std::error_code made;
    std::filesystem::create_directories("/run/nrvtest", made);
    ASSERT_FALSE(made) << made.message();
    std::ofstream(copy) << said;
    ASSERT_EQ(::chmod(copy.c_str(), 0644), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(copy.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(read_file("/etc/nsswitch.conf"), said);
}

// The account database, as the case arranges it, asks after its files the module that
// looks for the services in "/run/systemd/userdb", made by the service
// manager and listed by every account; carol lists it into the page and
// queues a change of it behind (her change waits for the lock before it is
// refused). Her own GetContainers of names the files do not know are
// refused at once, as any unknown name is; the administrator's Add (which
// asks for his groups, which every module gives) is answered with the busy
// answer, bob's GetStatus meanwhile; once she lets go, the Add goes
// through.
TEST_F(KernelLocks, AListerOfTheAccountServicesHoldsNoLookUp)
{
    void* module = ::dlopen(account_services_module, RTLD_LAZY | RTLD_LOCAL);
    if (module == nullptr)
        GTEST_SKIP() << "the account database's module of the account services is not on this machine (" << ::dlerror()
                     << "): scripts/install-deps.sh installs libnss-systemd";
    ::dlclose(module);
    ASSERT_NO_FATAL_FAILURE(ask_the_account_services());
    std::error_code made;
    std::filesystem::create_directories("/run/systemd/userdb", made);
    ASSERT_FALSE(made) << made.message();
    ASSERT_EQ(::chmod("/run/systemd/userdb", 0755), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const disk_user bob = add_user("bob");
    test_client his = session_of(bob);
    const account carol = add_account("carol");
    // Connected first: the bus looks each new connection's account up too.
    test_client hers = m_box->sandbox().start_client(carol);
    ASSERT_TRUE(hers.open().ok);
    disk_user dave{add_account("dave"), "dave's password", "", ""};
    dave.container = m_box->sandbox().write_own_file(m_box->admin(), "dave.container",
                                                     m_box->data().make_user_container(dave.password));
    std::string why;
    ASSERT_EQ(m_holders->hold("list", "/run/systemd/userdb", carol, why), lock_holders::outcome::held) << why;
    sandbox_process& queued = m_box->sandbox().start({"/bin/mkdir", "/run/systemd/userdb/carols"}, carol);
    ASSERT_TRUE(eventually([&queued] { return state_of(queued.pid()) == 'D'; }, bound))
        << "carol's change of the directory is not queued behind her listing";

    // Her own account is looked up by its number, which the files answer:
    // the names she asks for are never looked up, and each answer comes at
    // once.
    for (const std::string unknown : {"nosuchname", "nosuchname2"}) {
        SCOPED_TRACE(unknown);
        const auto asked = std::chrono::steady_clock::now();
        const client_answer container =
            hers.ask(step(sys::user_manage::common::get_container(), hex(byte_vector(unknown.begin(), unknown.end()))),
                     answered_within_ms);
        EXPECT_FALSE(container.ok) << "carol's GetContainer of a name the files do not know";
        EXPECT_EQ(container.category, "database") << container.describe();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << "the look-up waited";
    }
    const client_answer status = his.ask(get_status(), answered_within_ms);
    EXPECT_TRUE(status.ok) << "bob's GetStatus while carol holds the account services: " << status.describe();
    const std::vector<std::string> add_dave =
        step(sys::user_manage::admin::add(), hex(Container::Profile("dave", dave.container).serialize()));
    const client_answer held = m_admin->ask(add_dave, answered_within_ms);
    EXPECT_FALSE(held.ok) << "the Add of dave while carol holds the account services";
    EXPECT_EQ(held.error, held_by_another_process) << held.describe();
    if (HasFailure())
        return;

    ASSERT_TRUE(m_holders->let_go()) << "carol's lister did not come free";
    EXPECT_NE(queued.wait(answered_within_ms), sandbox_process::still_running);
    client_answer added;
    EXPECT_TRUE(eventually(
        [&] {
            added = m_admin->ask(add_dave, answered_within_ms);
            return added.ok || added.error != held_by_another_process;
        },
        bound));
    EXPECT_TRUE(added.ok) << "the Add of dave once carol let go: " << added.describe();
}

// carol lists the daemon's own directory in "/proc", as any account may,
// into the page, and queues a change of it behind her listing: every
// look-up there that the kernel has not cached waits for her. bob's Mount,
// his Unmount and the administrator's Add of dave are each answered with
// success, and alice's GetStatus meanwhile. The names the daemon looked up
// before stay cached here: emptying the cache is the machine's, so the case
// with them gone is the test VM's.
TEST_F(KernelLocks, AListerOfTheDaemonsProcessDirectoryHoldsNoRequest)
{
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const disk_user bob = add_user("bob", "ext4");
    const disk_user alice = add_user("alice");
    const account carol = add_account("carol");
    test_client his = session_of(bob);
    test_client hers = session_of(alice);
    const byte_vector key = key_of(his, bob);
    disk_user dave{add_account("dave"), "dave's password", "", ""};
    dave.container = m_box->sandbox().write_own_file(m_box->admin(), "dave.container",
                                                     m_box->data().make_user_container(dave.password));
    const std::string own = "/proc/" + std::to_string(m_daemon->pid());
    std::string why;
    ASSERT_EQ(m_holders->hold("list", own, carol, why), lock_holders::outcome::held) << why;
    sandbox_process& queued = m_box->sandbox().start({"/bin/mkdir", own + "/queued"}, carol);
    ASSERT_TRUE(eventually([&queued] { return state_of(queued.pid()) == 'D'; }, bound))
        << "carol's change of the daemon's directory is not queued behind her listing";

    struct request {
        const char* name;
        test_client& client;
        std::vector<std::string> call;
    };
    const request requests[] = {
        {"bob's Mount", his, step(sys::disk_manage::user::mount(), hex(key))},
        {"bob's Unmount", his, unmount()},
        {"the Add of dave", *m_admin,
         step(sys::user_manage::admin::add(), hex(Container::Profile("dave", dave.container).serialize()))},
    };
    for (const request& r : requests) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(r.client.send(r.call));
        const client_answer status = hers.ask(get_status(), answered_within_ms);
        EXPECT_TRUE(status.ok) << "alice's GetStatus while carol holds the daemon's directory: " << status.describe();
        const client_answer answer = r.client.answer(answered_within_ms);
        EXPECT_TRUE(answer.ok) << r.name << " while carol holds the daemon's directory: " << answer.describe();
        if (HasFailure())
            return;
    }
    EXPECT_EQ(mounts_on(mount_dir("bob")), 0);
    EXPECT_TRUE(m_box->registered("dave"));
    ASSERT_TRUE(m_holders->let_go()) << "carol's lister did not come free";
    EXPECT_NE(queued.wait(answered_within_ms), sandbox_process::still_running);
}

// bob's disk off his directory while carol's copy of his mount holds its
// devices: the administrator's Remove of bob says so, and the daemon's log
// names her copy's process; once the copy ends, the Remove goes through.
TEST_F(KernelLocks, TheRemoveOfAUserWhoseDevicesAreHeldSaysWhatHoldsThem)
{
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const disk_user bob = add_user("bob", "ext4");
    const account carol = add_account("carol");
    test_client his = session_of(bob);
    const client_answer mounted = mount(his, key_of(his, bob));
    ASSERT_TRUE(mounted.ok) << "bob's Mount: " << mounted.describe();
    const std::string device = mount_at(mount_dir("bob")).source;
    const pid_t copy = start_mount_copy(m_box->sandbox(), carol, m_children.pids());
    ASSERT_GT(copy, 0) << "no copy of the mounts for carol";
    const client_answer kept = his.ask(unmount(), answered_within_ms);
    ASSERT_TRUE(kept.ok) << "bob's Unmount: " << kept.describe();
    ASSERT_TRUE(device_held(device));

    const std::vector<std::string> remove_bob =
        step(sys::user_manage::admin::remove(), hex(Container::Profile("bob", "").serialize()));
    m_box->journal().clear();
    const client_answer held = m_admin->ask(remove_bob, answered_within_ms);
    EXPECT_FALSE(held.ok);
    EXPECT_EQ(held.category, "nrvctl") << held.describe();
    EXPECT_EQ(held.error, 8213) << held.describe();
    EXPECT_EQ(held.message, "Disk's devices are still held by another process") << held.describe();
    const std::string named = std::to_string(copy) + " (";
    EXPECT_TRUE(m_box->journal().wait_for(daemon_line(journal_priority::warning, named), answered_within_ms))
        << "the log does not name carol's copy, " << copy;

    m_children.end(copy);
    ASSERT_TRUE(eventually([&device] { return !device_held(device); }, bound));
    const client_answer removed = m_admin->ask(remove_bob, answered_within_ms);
    EXPECT_TRUE(removed.ok) << "the Remove of bob once the copy ended: " << removed.describe();
    EXPECT_FALSE(m_box->registered("bob"));
}

struct let_go_row {
    const char* type;
    way how;
};

void PrintTo(const let_go_row& row, std::ostream* out)
{
    *out << row.type << ", " << name_of(row.how);
}

class QuotaQueries : public KernelLocks, public ::testing::WithParamInterface<let_go_row> {};

// carol asks for the quota state of bob's mounted file system into the
// page, naming its device; bob's Unmount, Close or ForceUnmount, which ends
// his file system, is answered with success and nothing of his disk stays
// on his directory; alice's GetStatus is answered meanwhile. Once carol
// lets go, bob's next request releases his devices, and his next Mount
// gives him his files.
TEST_P(QuotaQueries, AnotherAccountsQueryHoldsNoLetGoOfTheDisk)
{
    const auto [type, how] = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const disk_user bob = add_user("bob", type);
    const disk_user alice = add_user("alice");
    const account carol = add_account("carol");
    const std::string dir = mount_dir("bob");
    test_client his = session_of(bob);
    test_client hers = session_of(alice);
    const byte_vector key = key_of(his, bob);
    const client_answer mounted = mount(his, key);
    ASSERT_TRUE(mounted.ok) << "bob's Mount: " << mounted.describe();
    std::ofstream(dir + "/notes") << "bob's notes";
    const std::string device = mount_at(dir).source;
    std::string why;
    if (!quota_query_taken(device, why))
        GTEST_SKIP() << "this kernel's " << type << " does not take the quota query: " << why;
    ASSERT_EQ(m_holders->hold("quota", device, carol, why), lock_holders::outcome::held) << why;

    ASSERT_TRUE(send_let_go(his, how));
    // alice asks once bob's request is under way.
    EXPECT_TRUE(eventually([&dir] { return mounts_on(dir) == 0; }, bound)) << "bob's disk stays on his directory";
    const client_answer status = hers.ask(get_status(), answered_within_ms);
    EXPECT_TRUE(status.ok) << "alice's GetStatus while carol's query holds bob's file system: " << status.describe();
    const client_answer let = his.answer(answered_within_ms);
    EXPECT_TRUE(let.ok) << "bob's " << name_of(how) << " while carol's query holds his file system: " << let.describe();
    EXPECT_EQ(mounts_on(dir), 0);
    // The daemon answers late if at all: nothing after this is worth
    // asking.
    if (HasFailure())
        return;

    ASSERT_TRUE(m_holders->let_go()) << "carol's query did not come free";
    ASSERT_NO_FATAL_FAILURE(expect_released_once_free(device, bob));
    test_client again = session_of(bob);
    const client_answer remounted = mount(again, key);
    ASSERT_TRUE(remounted.ok) << "bob's next Mount: " << remounted.describe();
    EXPECT_EQ(read_file(dir + "/notes"), "bob's notes");
    const client_answer unmounted = again.ask(unmount(), answered_within_ms);
    EXPECT_TRUE(unmounted.ok) << unmounted.describe();
    EXPECT_EQ(mounts_on(dir), 0);
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_holding(bob.image).empty());
}

// carol's query holds bob's file system, and he writes his last words and
// lets go of his disk: once that is answered with success, every word is on
// his device (read past every cache), her query still held. The end of his
// file system, which would write them, waits behind her query; and a file
// system whose end waits is passed over by the kernel's own writeback, so
// that a crash or a power loss would lose what he was told was kept.
TEST_P(QuotaQueries, WhatTheOwnerWroteIsOnHisDeviceOnceTheLetGoIsAnswered)
{
    const auto [type, how] = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const disk_user bob = add_user("bob", type);
    const account carol = add_account("carol");
    const std::string dir = mount_dir("bob");
    test_client his = session_of(bob);
    const client_answer mounted = mount(his, key_of(his, bob));
    ASSERT_TRUE(mounted.ok) << "bob's Mount: " << mounted.describe();
    const std::string device = mount_at(dir).source;
    std::string why;
    if (!quota_query_taken(device, why))
        GTEST_SKIP() << "this kernel's " << type << " does not take the quota query: " << why;
    ASSERT_EQ(m_holders->hold("quota", device, carol, why), lock_holders::outcome::held) << why;
    // Written once her query holds: until the let-go, nothing of the
    // daemon's has written them out.
    ASSERT_TRUE(write_last_words(dir + "/last words"));

    ASSERT_TRUE(send_let_go(his, how));
    const client_answer let = his.answer(answered_within_ms);
    ASSERT_TRUE(let.ok) << "bob's " << name_of(how) << " while carol's query holds his file system: " << let.describe();
    EXPECT_EQ(mounts_on(dir), 0);
    const std::optional<std::size_t> kept = last_words_on(device);
    ASSERT_TRUE(kept) << device << " cannot be read past the cache";
    EXPECT_EQ(*kept, last_words_sectors) << "sectors of bob's last words on his device once his " << name_of(how)
                                         << " was answered, carol's query held";
    if (HasFailure())
        return;

    ASSERT_TRUE(m_holders->let_go()) << "carol's query did not come free";
    ASSERT_NO_FATAL_FAILURE(expect_released_once_free(device, bob));
}

// Every way of letting go on ext4; the other types that the kernel may let
// any account query, on the Unmount.
INSTANTIATE_TEST_SUITE_P(OfEachType, QuotaQueries,
                         ::testing::Values(let_go_row{"ext4", way::unmount}, let_go_row{"ext4", way::close},
                                           let_go_row{"ext4", way::force}, let_go_row{"ext2", way::unmount},
                                           let_go_row{"ext3", way::unmount}, let_go_row{"xfs", way::unmount}),
                         [](const ::testing::TestParamInfo<let_go_row>& info) {
                             return std::string(info.param.type) + "_" + name_of(info.param.how);
                         });

class QueuedQuotaChanges : public KernelLocks, public ::testing::WithParamInterface<let_go_row> {};

// carol's query holds bob's file system, and her change of its quotas
// waits behind it for that lock, for writing (the kernel checks her right
// only once it has the lock): every reader of the lock queues behind her
// change, the write-out of his file system among them. bob writes his last
// words and lets go of his disk by his Unmount or ForceUnmount: it is
// answered with the busy answer, never with a success that leaves his words
// in memory alone, and his disk stays on his directory; alice's GetStatus
// is answered meanwhile. Once carol lets go, his next request of the same
// kind goes through, and his next Mount gives him his words.
TEST_P(QueuedQuotaChanges, AnUnmountWhoseWriteOutWaitsAnswersBusy)
{
    const auto [type, how] = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const disk_user bob = add_user("bob", type);
    const disk_user alice = add_user("alice");
    const account carol = add_account("carol");
    const std::string dir = mount_dir("bob");
    test_client his = session_of(bob);
    test_client hers = session_of(alice);
    const byte_vector key = key_of(his, bob);
    const client_answer mounted = mount(his, key);
    ASSERT_TRUE(mounted.ok) << "bob's Mount: " << mounted.describe();
    const std::string device = mount_at(dir).source;
    std::string why;
    if (!quota_query_taken(device, why))
        GTEST_SKIP() << "this kernel's " << type << " does not take the quota query: " << why;
    ASSERT_EQ(m_holders->hold("quota-off", device, carol, why), lock_holders::outcome::held) << why;
    ASSERT_TRUE(write_last_words(dir + "/last words"));

    ASSERT_TRUE(send_let_go(his, how));
    const client_answer status = hers.ask(get_status(), answered_within_ms);
    EXPECT_TRUE(status.ok) << "alice's GetStatus while carol holds bob's file system: " << status.describe();
    const client_answer held = his.answer(answered_within_ms);
    EXPECT_FALSE(held.ok) << "bob's " << name_of(how) << " while the write-out of his file system waits";
    EXPECT_EQ(held.category, "nrvctl") << held.describe();
    EXPECT_EQ(held.error, held_by_another_process) << held.describe();
    EXPECT_EQ(mounts_on(dir), 1) << "bob's disk went off his directory";
    if (HasFailure())
        return;

    ASSERT_TRUE(m_holders->let_go()) << "carol's query did not come free";
    client_answer let;
    EXPECT_TRUE(eventually(
        [&] {
            let = send_let_go(his, how) ? his.answer(answered_within_ms) : client_answer{};
            return let.ok || let.error != held_by_another_process;
        },
        bound));
    ASSERT_TRUE(let.ok) << "bob's " << name_of(how) << " once carol let go: " << let.describe();
    EXPECT_EQ(mounts_on(dir), 0);
    ASSERT_NO_FATAL_FAILURE(expect_released_once_free(device, bob));
    test_client again = session_of(bob);
    const client_answer remounted = mount(again, key);
    ASSERT_TRUE(remounted.ok) << "bob's next Mount: " << remounted.describe();
    EXPECT_TRUE(read_file(dir + "/last words") == last_words()) << "bob's last words are not what he wrote";
    const client_answer unmounted = again.ask(unmount(), answered_within_ms);
    EXPECT_TRUE(unmounted.ok) << unmounted.describe();
}

INSTANTIATE_TEST_SUITE_P(ByEachRequest, QueuedQuotaChanges,
                         ::testing::Values(let_go_row{"ext4", way::unmount}, let_go_row{"ext4", way::force}),
                         [](const ::testing::TestParamInfo<let_go_row>& info) {
                             return std::string(info.param.type) + "_" + name_of(info.param.how);
                         });

class QueriedKeptDevices : public KernelLocks, public ::testing::WithParamInterface<const char*> {};

// bob's devices kept after his Unmount for carol's copy of his mount, and
// carol's quota query of his living file system held: bob's Mount, which
// would mount that file system again, is answered with the daemon's busy
// answer, and alice's GetStatus meanwhile. Nothing comes onto his directory
// afterwards, once carol lets go, until his next Mount, which gives him his
// files; once the copy ends, his next request releases the devices.
TEST_P(QueriedKeptDevices, AMountAnswersBusyAndNeverAttachesLate)
{
    const std::string type = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const disk_user bob = add_user("bob", type);
    const disk_user alice = add_user("alice");
    const account carol = add_account("carol");
    const std::string dir = mount_dir("bob");
    test_client his = session_of(bob);
    test_client hers = session_of(alice);
    const byte_vector key = key_of(his, bob);
    const client_answer first = mount(his, key);
    ASSERT_TRUE(first.ok) << "bob's Mount: " << first.describe();
    std::ofstream(dir + "/notes") << "bob's notes";
    const std::string device = mount_at(dir).source;
    std::string why;
    if (!quota_query_taken(device, why))
        GTEST_SKIP() << "this kernel's " << type << " does not take the quota query: " << why;
    const pid_t copy = start_mount_copy(m_box->sandbox(), carol, m_children.pids());
    ASSERT_GT(copy, 0) << "no copy of the mounts for carol";
    const client_answer kept = his.ask(unmount(), answered_within_ms);
    ASSERT_TRUE(kept.ok) << "bob's Unmount: " << kept.describe();
    ASSERT_EQ(mounts_on(dir), 0);
    ASSERT_TRUE(device_held(device)) << "carol's copy no longer holds " << device;
    ASSERT_EQ(m_holders->hold("quota", device, carol, why), lock_holders::outcome::held) << why;

    ASSERT_TRUE(send_mount(his, key));
    const client_answer status = hers.ask(get_status(), answered_within_ms);
    EXPECT_TRUE(status.ok) << "alice's GetStatus while carol's query holds bob's kept file system: "
                           << status.describe();
    const client_answer busy = his.answer(answered_within_ms);
    EXPECT_FALSE(busy.ok) << "bob's Mount while carol's query holds his kept file system";
    EXPECT_EQ(busy.category, "nrvctl") << busy.describe();
    EXPECT_EQ(busy.error, held_by_another_process) << busy.describe();
    EXPECT_EQ(mounts_on(dir), 0);
    if (HasFailure())
        return;

    ASSERT_TRUE(m_holders->let_go()) << "carol's query did not come free";
    const client_answer later = his.ask(get_status(), answered_within_ms);
    EXPECT_TRUE(later.ok) << later.describe();
    EXPECT_EQ(mounts_on(dir), 0) << "the refused Mount came onto bob's directory once carol let go";
    const client_answer again = mount(his, key);
    ASSERT_TRUE(again.ok) << "bob's next Mount: " << again.describe();
    EXPECT_EQ(mounts_on(dir), 1);
    EXPECT_EQ(read_file(dir + "/notes"), "bob's notes");
    const client_answer unmounted = his.ask(unmount(), answered_within_ms);
    EXPECT_TRUE(unmounted.ok) << unmounted.describe();
    EXPECT_EQ(mounts_on(dir), 0);

    m_children.end(copy);
    ASSERT_NO_FATAL_FAILURE(expect_released_once_free(device, bob));
}

INSTANTIATE_TEST_SUITE_P(OfEachType, QueriedKeptDevices, ::testing::Values("ext4", "ext2", "ext3", "xfs"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

using KeptRoots = KernelLocks;

// bob's devices kept after his Unmount for his own copy of his mount; in
// that copy he opens his disk's root to all (0755, as he may) and lists it
// into the page. His Mount, which mounts that living file system again, is
// answered with success, alice's GetStatus meanwhile, and his root stays as
// he made it.
TEST_F(KeptRoots, TheOwnersListerOfHerKeptRootHoldsNoMount)
{
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const disk_user bob = add_user("bob", "ext4");
    const disk_user alice = add_user("alice");
    const std::string dir = mount_dir("bob");
    test_client his = session_of(bob);
    test_client hers = session_of(alice);
    const byte_vector key = key_of(his, bob);
    const client_answer first = mount(his, key);
    ASSERT_TRUE(first.ok) << "bob's Mount: " << first.describe();
    std::ofstream(dir + "/notes") << "bob's notes";
    const std::string device = mount_at(dir).source;
    const pid_t copy = start_mount_copy(m_box->sandbox(), bob.who, m_children.pids());
    ASSERT_GT(copy, 0) << "no copy of the mounts for bob";
    const client_answer kept = his.ask(unmount(), answered_within_ms);
    ASSERT_TRUE(kept.ok) << "bob's Unmount: " << kept.describe();
    ASSERT_TRUE(device_held(device)) << "bob's copy no longer holds " << device;
    const std::string root = in_mount_copy(copy, dir);
    sandbox_process& opened = m_box->sandbox().start({"/bin/chmod", "0755", root}, bob.who);
    ASSERT_EQ(opened.wait(answered_within_ms), 0) << opened.err();
    std::string why;
    ASSERT_EQ(m_holders->hold("list", root, bob.who, why), lock_holders::outcome::held) << why;

    ASSERT_TRUE(send_mount(his, key));
    const client_answer status = hers.ask(get_status(), answered_within_ms);
    EXPECT_TRUE(status.ok) << "alice's GetStatus while bob lists his kept root: " << status.describe();
    const client_answer mounted = his.answer(answered_within_ms);
    EXPECT_TRUE(mounted.ok) << "bob's Mount while he lists his kept root: " << mounted.describe();
    EXPECT_EQ(mounts_on(dir), 1);
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_uid, bob.who.uid);
    EXPECT_EQ(st.st_gid, bob.who.gid);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "bob's root was changed from " << std::oct << 0755;
    if (HasFailure())
        return;

    ASSERT_TRUE(m_holders->let_go()) << "bob's lister did not come free";
    EXPECT_EQ(read_file(dir + "/notes"), "bob's notes");
    const client_answer unmounted = his.ask(unmount(), answered_within_ms);
    EXPECT_TRUE(unmounted.ok) << unmounted.describe();
    EXPECT_EQ(mounts_on(dir), 0);
    m_children.end(copy);
    ASSERT_NO_FATAL_FAILURE(expect_released_once_free(device, bob));
}

}  // namespace

// carol lists "/dev" into the page: devtmpfs waits for that directory's
// lock to make or remove any node, so the encrypting driver's ADD and
// REMOVE wait in the kernel, holding its control lock, until she lets go.
// The stand-in makes its nodes in its layer over "/dev" in the sandbox's
// mount namespace, and waits there the same way; the machine's own "/dev"
// is never held.
class DeviceChanges : public KernelLocks {
protected:
    // Starts the daemon and makes sure "/dev" here is the stand-in's layer,
    // in the daemon's own mount namespace, before anything lists it.
    void start_over_layer()
    {
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        struct statfs dev {};
        ASSERT_EQ(::statfs("/dev", &dev), 0) << std::strerror(errno);
        ASSERT_EQ(dev.f_type, OVERLAYFS_SUPER_MAGIC) << "/dev here is not the stand-in's layer: nothing is held";
        ASSERT_EQ(namespace_of("self"), namespace_of(std::to_string(m_daemon->pid())))
            << "the daemon runs in another mount namespace";
    }

    void hold_dev(const account& as)
    {
        std::string why;
        ASSERT_EQ(m_holders->hold("list", "/dev", as, why), lock_holders::outcome::held) << why;
    }

    static std::string namespace_of(const std::string& pid)
    {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + pid + "/ns/mnt", ec).string();
    }

    // The owner's Mount, asked again while it answers busy: the late step's
    // child may still be on its way out.
    client_answer mount_once_free(test_client& session, const byte_vector& key)
    {
        client_answer answer;
        eventually(
            [&] {
                answer = mount(session, key);
                return answer.ok || answer.error != held_by_another_process;
            },
            bound);
        return answer;
    }

    // Once everything let go: no encrypting device and no loop device over
    // the image is left, and the owner's next Mount and Unmount work.
    void expect_mount_and_unmount_work(const disk_user& owner, const byte_vector& key)
    {
        EXPECT_TRUE(eventually([] { return krtcc_devices().empty(); }, bound))
            << "an encrypting device that no record holds is left";
        EXPECT_TRUE(eventually([&owner] { return loops_holding(owner.image).empty(); }, bound))
            << "a loop device over " << owner.image << " is left";
        test_client session = session_of(owner);
        const client_answer mounted = mount_once_free(session, key);
        ASSERT_TRUE(mounted.ok) << owner.who.login << "'s next Mount: " << mounted.describe();
        EXPECT_EQ(krtcc_devices().size(), 1u);
        const client_answer unmounted = session.ask(unmount(), answered_within_ms);
        EXPECT_TRUE(unmounted.ok) << owner.who.login << "'s next Unmount: " << unmounted.describe();
        EXPECT_TRUE(krtcc_devices().empty());
        EXPECT_TRUE(loops_holding(owner.image).empty());
    }
};

// bob's Mount waits in the ADD while carol holds "/dev": it is answered
// with the busy answer within the bound, alice's GetStatus meanwhile, and
// dave's Mount at once while the ADD still waits (the driver would hold it
// too). Once carol lets go, the device the late ADD made, which carries
// bob's key and which no record holds, is taken down by itself.
TEST_F(DeviceChanges, AMountWhoseAddWaitsIsAnsweredAndItsLateDeviceTakenDown)
{
    ASSERT_NO_FATAL_FAILURE(start_over_layer());
    const disk_user bob = add_user("bob", "ext4");
    const disk_user dave = add_user("dave", "ext4");
    const disk_user alice = add_user("alice");
    const account carol = add_account("carol");
    test_client his = session_of(bob);
    test_client dave_s = session_of(dave);
    test_client hers = session_of(alice);
    const byte_vector key = key_of(his, bob);
    const byte_vector daves_key = key_of(dave_s, dave);
    ASSERT_NO_FATAL_FAILURE(hold_dev(carol));

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_mount(his, key));
    const client_answer status = hers.ask(get_status(), answered_within_ms);
    EXPECT_TRUE(status.ok) << "alice's GetStatus while carol lists /dev: " << status.describe();
    const client_answer held = his.answer(answered_within_ms);
    EXPECT_FALSE(held.ok) << "bob's Mount while carol lists /dev";
    EXPECT_EQ(held.category, "nrvctl") << held.describe();
    EXPECT_EQ(held.error, held_by_another_process) << held.describe();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, bound);
    EXPECT_EQ(mounts_on(mount_dir("bob")), 0);
    const auto next = std::chrono::steady_clock::now();
    const client_answer busy = mount(dave_s, daves_key);
    EXPECT_EQ(busy.error, held_by_another_process) << "dave's Mount meanwhile: " << busy.describe();
    EXPECT_LT(std::chrono::steady_clock::now() - next, bound) << "dave's Mount waited on carol as well";
    if (HasFailure())
        return;

    ASSERT_TRUE(m_holders->let_go()) << "carol's lister did not come free";
    ASSERT_NO_FATAL_FAILURE(expect_mount_and_unmount_work(bob, key));
    ASSERT_NO_FATAL_FAILURE(expect_mount_and_unmount_work(dave, daves_key));
}

// bob's Unmount takes his disk off its directory, and its REMOVE waits
// while carol holds "/dev": it is answered within the bound, alice's
// GetStatus meanwhile, and his devices stay on record while the kernel
// may still have them (his Mount meanwhile is the busy answer, never a
// mount of a device on its way out). Once carol lets go, his next request
// finds the device gone and releases the loop device under it.
TEST_F(DeviceChanges, AnUnmountWhoseRemoveWaitsKeepsItsDevicesUntilTheKernelShowsThemGone)
{
    ASSERT_NO_FATAL_FAILURE(start_over_layer());
    const disk_user bob = add_user("bob", "ext4");
    const disk_user alice = add_user("alice");
    const account carol = add_account("carol");
    const std::string dir = mount_dir("bob");
    test_client his = session_of(bob);
    test_client hers = session_of(alice);
    const byte_vector key = key_of(his, bob);
    const client_answer mounted = mount(his, key);
    ASSERT_TRUE(mounted.ok) << "bob's Mount: " << mounted.describe();
    ASSERT_EQ(krtcc_devices().size(), 1u);
    ASSERT_NO_FATAL_FAILURE(hold_dev(carol));

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(his.send(unmount()));
    const client_answer status = hers.ask(get_status(), answered_within_ms);
    EXPECT_TRUE(status.ok) << "alice's GetStatus while carol lists /dev: " << status.describe();
    const client_answer unmounted = his.answer(answered_within_ms);
    EXPECT_TRUE(unmounted.ok) << "bob's Unmount while carol lists /dev: " << unmounted.describe();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, bound);
    EXPECT_EQ(mounts_on(dir), 0);
    EXPECT_EQ(krtcc_devices().size(), 1u) << "the REMOVE did not wait";
    const client_answer again = mount(his, key);
    EXPECT_FALSE(again.ok) << "bob's Mount while his device's REMOVE waits";
    EXPECT_EQ(again.error, held_by_another_process) << again.describe();
    EXPECT_EQ(mounts_on(dir), 0);
    if (HasFailure())
        return;

    ASSERT_TRUE(m_holders->let_go()) << "carol's lister did not come free";
    // His next request reads the device back: gone, and the loop device
    // under it is released; had the record let go of it at the late
    // REMOVE, the loop device would stay over his image.
    EXPECT_TRUE(eventually(
        [&his, &bob] {
            his.ask(get_status(), answered_within_ms);
            return krtcc_devices().empty() && loops_holding(bob.image).empty();
        },
        bound))
        << "bob's devices are left once the REMOVE ended";
    ASSERT_NO_FATAL_FAILURE(expect_mount_and_unmount_work(bob, key));
}
