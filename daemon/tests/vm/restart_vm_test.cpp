// What a restart of the daemon leaves in the kernel and what the next one
// makes of it: mounted disks adopted at start-up, so that their owners
// release them in every way they release a disk this run mounted, and the
// administrator cannot remove a user whose disk is mounted; devices left
// half set up released, and nothing else of the machine touched; a removal
// answered Success that holds across a kill; and the release at the
// machine's shutdown, after which the file system that holds the images
// unmounts; and neither the release nor a second daemon acting behind the
// one that serves.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database/requests.h"
#include "disk_vm.h"
#include "foundation/nrvpath.h"
#include "session/system_iface.h"

#ifndef NRVCTLD_RELEASE_PROGRAM
#error "NRVCTLD_RELEASE_PROGRAM must name nrvctld-release"
#endif

namespace nrvtest::vm {
namespace {

namespace fs = std::filesystem;
namespace sys = dbus_iface::system;

constexpr int ended_within_ms = 30000;

// How the owner lets go of the disk.
enum class way { close, unmount, force };

const char* name_of(way w)
{
    switch (w) {
    case way::close:
        return "Close";
    case way::unmount:
        return "Unmount";
    case way::force:
        return "ForceUnmount";
    }
    return "?";
}

bool krtcc_mounted(const std::string& dir)
{
    return mount_at(dir).source.rfind("/dev/krtcc", 0) == 0;
}

byte_vector remove_request(const std::string& user)
{
    return Container::Profile(user, "").serialize();
}

// A loop device of the test's own over path, as another program of the
// machine might have made it; its node.
std::string attach_by_hand(system_sandbox& box, const std::string& path)
{
    sandbox_process& losetup = box.start({"/sbin/losetup", "-f", "--show", path});
    EXPECT_EQ(losetup.wait(), 0) << losetup.err();
    std::string node = losetup.out();
    while (!node.empty() && node.back() == '\n')
        node.pop_back();
    return node;
}

void detach_by_hand(system_sandbox& box, const std::string& node)
{
    EXPECT_EQ(box.start({"/sbin/losetup", "-d", node}).wait(), 0) << node;
}

using Restart = DiskVm;

// Two users' disks mounted; the daemon ended by SIGTERM, then by SIGKILL,
// two rounds each, and started again. Each time the new daemon reports
// both disks mounted, refuses to remove their users, and each owner's
// Close, Unmount and ForceUnmount releases the adopted disk: no mount, no
// krtcc device, no loop device of it left.
TEST_F(Restart, MountedDisksAreAdoptedAndTheirOwnersReleaseThem)
{
    const disk_user alice = add_user("alice");
    const disk_user bob = add_user("bob");
    ASSERT_TRUE(create(alice).ok);
    ASSERT_TRUE(create(bob).ok);
    const struct {
        int signal;
        way alice_way;
        way bob_way;
    } rounds[] = {
        {SIGTERM, way::close, way::unmount},
        {SIGTERM, way::force, way::close},
        {SIGKILL, way::unmount, way::force},
        {SIGKILL, way::close, way::unmount},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(std::string(round.signal == SIGTERM ? "SIGTERM" : "SIGKILL") + ", alice " +
                     name_of(round.alice_way) + ", bob " + name_of(round.bob_way));
        for (const disk_user* user : {&alice, &bob}) {
            test_client session = session_of(*user);
            ASSERT_NO_FATAL_FAILURE(mount(session, *user));
        }
        if (round.signal == SIGTERM)
            stop_daemon();
        else
            kill_daemon();
        ASSERT_TRUE(krtcc_mounted(mount_dir("alice")) && krtcc_mounted(mount_dir("bob")))
            << "the daemon's end took a disk away";
        ASSERT_NO_FATAL_FAILURE(start_daemon());

        for (const char* login : {"alice", "bob"})
            expect_error(call(admin(), sys::user_manage::admin::remove(), remove_request(login)), code::disk_mounted,
                         "nrvctl");
        EXPECT_TRUE(box().registered("alice") && box().registered("bob"));

        for (const auto& [user, how] : {std::pair{&alice, round.alice_way}, std::pair{&bob, round.bob_way}}) {
            SCOPED_TRACE(user->who.login);
            test_client session = session_of(*user);
            EXPECT_EQ(status_of(session), disk_status::mounted);
            const std::string dir = mount_dir(user->who.login);
            if (how == way::close) {
                const client_answer closed = session.close();
                EXPECT_TRUE(closed.ok) << closed.describe();
            } else {
                const client_answer released = how == way::force ? session.call(sys::disk_manage::user::force_unmount())
                                                                 : session.call(sys::disk_manage::user::unmount());
                EXPECT_TRUE(released.ok) << released.describe();
                EXPECT_EQ(status_of(session), disk_status::unmounted);
            }
            EXPECT_EQ(mount_at(dir).source, "");
            EXPECT_TRUE(loops_over(user->image).empty());
        }
        EXPECT_TRUE(krtcc_devices().empty());
    }
    // Unmounted now, the user goes.
    EXPECT_TRUE(call(admin(), sys::user_manage::admin::remove(), remove_request("bob")).ok);
}

// A removal answered Success is saved: a SIGKILL right after it does not
// bring the user back, whose session cannot open any more.
TEST_F(Restart, ARemovedUserStaysRemovedAfterAKill)
{
    const disk_user carol = add_user("carol");
    ASSERT_TRUE(create(carol).ok);
    const client_answer removed = call(admin(), sys::user_manage::admin::remove(), remove_request("carol"));
    ASSERT_TRUE(removed.ok) << removed.describe();
    kill_daemon();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    EXPECT_FALSE(box().registered("carol"));
    test_client session = box().sandbox().start_client(carol.who);
    EXPECT_FALSE(session.handshake("carol", carol.password).ok);
}

// Devices a killed daemon left half set up over its images are released
// at the next start: alice's krtcc and loop devices without their mount
// (unmounted by hand), bob's image on a loop device alone. A loop device
// over another file of the machine stays.
TEST_F(Restart, HalfSetUpDevicesAreReleasedAndOthersKept)
{
    const disk_user alice = add_user("alice");
    const disk_user bob = add_user("bob");
    ASSERT_TRUE(create(alice).ok);
    ASSERT_TRUE(create(bob).ok);
    {
        test_client session = session_of(alice);
        ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    }
    kill_daemon();
    ASSERT_EQ(::umount2(mount_dir("alice").c_str(), 0), 0) << std::strerror(errno);
    ASSERT_EQ(krtcc_devices().size(), 1u);
    ASSERT_EQ(loops_over(alice.image).size(), 1u);
    attach_by_hand(box().sandbox(), bob.image);
    const std::string other = "/var/tmp/other.img";
    {
        std::ofstream(other).close();
        fs::resize_file(other, 4 << 20);
    }
    const std::string kept = attach_by_hand(box().sandbox(), other);
    ASSERT_EQ(loops_over(other).size(), 1u);

    ASSERT_NO_FATAL_FAILURE(start_daemon());
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(alice.image).empty());
    EXPECT_TRUE(loops_over(bob.image).empty());
    EXPECT_EQ(loops_over(other), std::vector<std::string>{fs::path(kept).filename().string()});
    detach_by_hand(box().sandbox(), kept);

    // Nothing of alice's stays in the way of her next mount.
    test_client session = session_of(alice);
    EXPECT_NE(status_of(session), disk_status::mounted);
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    EXPECT_TRUE(session.call(sys::disk_manage::user::unmount()).ok);
}

// The machine's shutdown: the daemon stopped with two disks mounted (one
// busy with a shell inside), then the release unit's stop command. Every
// disk is unmounted and released, the shell ended, and the file system
// that holds the images unmounts.
TEST_F(Restart, TheShutdownReleasesEveryDiskBeforeTheImagesFileSystem)
{
    ASSERT_EQ(::mount("tmpfs", nrvpath::vd_image_dir, "tmpfs", 0, "size=96m,mode=0755"), 0) << std::strerror(errno);
    const disk_user alice = add_user("alice");
    const disk_user bob = add_user("bob");
    ASSERT_TRUE(create(alice).ok);
    ASSERT_TRUE(create(bob).ok);
    for (const disk_user* user : {&alice, &bob}) {
        test_client session = session_of(*user);
        ASSERT_NO_FATAL_FAILURE(mount(session, *user));
    }
    const std::string dir = mount_dir("alice");
    sandbox_process& shell = box().sandbox().start(
        {"/bin/sh", "-c", "trap '' TERM; cd '" + dir + "' && while :; do sleep 1; done"}, alice.who);
    for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(shell.pid()) + "/cwd").string() != dir; ++i)
        ::usleep(20000);
    stop_daemon();
    ASSERT_TRUE(krtcc_mounted(dir) && krtcc_mounted(mount_dir("bob")));
    // A busy file system holds the images' one.
    EXPECT_NE(::umount2(nrvpath::vd_image_dir, 0), 0);

    sandbox_process& release = box().sandbox().start({NRVCTLD_RELEASE_PROGRAM});
    EXPECT_EQ(release.wait(120000), 0) << release.err();
    EXPECT_NE(shell.wait(ended_within_ms), sandbox_process::still_running);
    for (const disk_user* user : {&alice, &bob}) {
        EXPECT_EQ(mount_at(mount_dir(user->who.login)).source, "") << user->who.login;
        EXPECT_TRUE(loops_over(user->image).empty()) << user->who.login;
    }
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_EQ(::umount2(nrvpath::vd_image_dir, 0), 0) << std::strerror(errno);
}

// While the daemon serves with a disk mounted, the release of the disks
// and a second daemon (in the foreground and detached) refuse at once and
// touch nothing: the disk stays mounted, its owner's session works on, and
// the pid file still names the daemon that serves.
TEST_F(Restart, WhileTheDaemonServesNeitherTheReleaseNorASecondDaemonActs)
{
    const disk_user alice = add_user("alice");
    ASSERT_TRUE(create(alice).ok);
    test_client session = session_of(alice);
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    const std::string dir = mount_dir("alice");
    const std::string pid_text = std::to_string(daemon().pid()) + "\n";

    const std::vector<std::vector<std::string>> others = {
        {NRVCTLD_RELEASE_PROGRAM},
        {daemon_program(daemon_build::test)},
        {daemon_program(daemon_build::test), "-d"},
    };
    for (const auto& command : others) {
        SCOPED_TRACE(command.back());
        sandbox_process& other = box().sandbox().start(command);
        const int status = other.wait(120000);
        EXPECT_NE(status, 0) << other.err();
        EXPECT_NE(status, sandbox_process::still_running);
        EXPECT_NE(other.err().find(nrvpath::pid_file), std::string::npos) << other.err();
        EXPECT_TRUE(krtcc_mounted(dir)) << "the disk was taken down behind the daemon";
        EXPECT_EQ(loops_over(alice.image).size(), 1u);
        EXPECT_TRUE(daemon().running());
        std::ifstream pid_file(nrvpath::pid_file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pid_file), std::istreambuf_iterator<char>()), pid_text);
        EXPECT_EQ(status_of(session), disk_status::mounted);
    }
    const client_answer unmounted = session.call(sys::disk_manage::user::unmount());
    EXPECT_TRUE(unmounted.ok) << unmounted.describe();
    EXPECT_EQ(mount_at(dir).source, "");
}

}  // namespace
}  // namespace nrvtest::vm
