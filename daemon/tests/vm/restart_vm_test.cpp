// What a restart of the daemon leaves in the kernel and what the next one
// makes of it: mounted disks adopted at start-up, so that their owners
// release them in every way they release a disk this run mounted, and the
// administrator cannot remove a user whose disk is mounted; devices left
// half set up released, and nothing else of the machine touched; a removal
// answered Success that holds across a kill; and the release at the
// machine's shutdown, after which the file system that holds the images
// unmounts; neither the release nor a second daemon acting behind the one
// that serves; and a Create killed at any step, after which the same
// Create succeeds.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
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
#include "testsupport/gdb_stop.h"

#ifndef NRVCTLD_RELEASE_PROGRAM
#error "NRVCTLD_RELEASE_PROGRAM must name nrvctld-release"
#endif
#ifndef NRV_CREATE_STOP_SCRIPT
#error "NRV_CREATE_STOP_SCRIPT must name stop_create_at.py"
#endif

namespace nrvtest::vm {
namespace {

namespace fs = std::filesystem;
namespace sys = dbus_iface::system;

constexpr int ended_within_ms = 30000;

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

// gdb attached to the daemon, armed to kill it at one step of one Create
// (stop_create_at.py).
class create_stop : public gdb_stop {
public:
    create_stop(system_sandbox& box, pid_t daemon, const std::string& image, const std::string& database,
                const std::string& step)
        : gdb_stop(box, daemon, {"NRV_CREATE_IMAGE=" + image, "NRV_DATABASE=" + database, "NRV_CREATE_STEP=" + step},
                   NRV_CREATE_STOP_SCRIPT, step, 120000)
    {}
};

// A mkfs whose daemon was killed under it formats on alone, a child of
// this process now (the sandbox's subreaper); its unit's stop would end it
// with the daemon. Waited for, so that it holds no device at the restart.
void wait_for_orphaned_mkfs(system_sandbox& box)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        std::string name;
        pid_t parent = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0)
                name = line.substr(line.find_first_not_of(" \t", 5));
            else if (line.rfind("PPid:", 0) == 0)
                parent = static_cast<pid_t>(std::stol(line.substr(5)));
        }
        if (parent == ::getpid() && name.rfind("mkfs", 0) == 0) {
            EXPECT_NE(box.adopt(static_cast<pid_t>(std::stol(pid))).wait(120000), sandbox_process::still_running);
        }
    }
}

// The files of the images' directory.
std::vector<std::string> image_dir_files()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(nrvpath::vd_image_dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The attached loop devices over a file of the images' directory.
std::vector<std::string> loops_over_images()
{
    std::vector<std::string> found;
    for (const auto& [loop, backing] : attached_loops()) {
        if (backing.rfind(std::string(nrvpath::vd_image_dir) + "/", 0) == 0)
            found.push_back(loop + " over " + backing);
    }
    return found;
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
            const client_answer released = let_go(session, how);
            EXPECT_TRUE(released.ok) << released.describe();
            if (how != way::close) {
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

// The daemon killed at each step of a Create, then started again: no
// krtcc device, no loop device and no file of the unfinished Create is
// left, and the same Create succeeds. Killed after its save, the Create
// was made: the disk is there, created, and mounts.
TEST_F(Restart, ACreateKilledAtAnyStepLeavesNothingAndIsMadeAgain)
{
    if (::access("/usr/bin/gdb", X_OK) != 0)
        GTEST_SKIP() << "needs gdb (scripts/install-deps.sh)";
    // What each kill leaves in the kernel, for the start to release.
    const struct {
        const char* step;
        std::size_t loops;
        std::size_t krtcc;
    } steps[] = {
        {"image_made", 0, 0}, {"loop_attached", 1, 0}, {"krtcc_added", 1, 1},
        {"mkfs", 1, 1},       {"before_save", 0, 0},   {"saved", 0, 0},
    };
    int round = 0;
    for (const auto& [step, loops, krtcc] : steps) {
        SCOPED_TRACE(step);
        const disk_user user = add_user("create" + std::to_string(++round));
        const std::vector<std::string> files_before = image_dir_files();
        {
            create_stop stop(box().sandbox(), daemon().pid(), user.image, box().database_path(), step);
            ASSERT_TRUE(stop.armed()) << stop.output();
            const client_answer killed = create(user);
            EXPECT_FALSE(killed.ok) << "the Create ended before its step";
            ASSERT_TRUE(stop.killed()) << stop.output();
        }
        kill_daemon();
        wait_for_orphaned_mkfs(box().sandbox());
        EXPECT_GT(image_dir_files().size(), files_before.size()) << "the kill left no image";
        EXPECT_EQ(loops_over_images().size(), loops);
        EXPECT_EQ(krtcc_devices().size(), krtcc);
        ASSERT_NO_FATAL_FAILURE(start_daemon());

        EXPECT_TRUE(krtcc_devices().empty());
        EXPECT_EQ(loops_over_images(), std::vector<std::string>{});
        test_client session = session_of(user);
        if (std::string(step) != "saved") {
            EXPECT_EQ(image_dir_files(), files_before);
            EXPECT_EQ(status_of(session), disk_status::none);
            const client_answer again = create(user);
            EXPECT_TRUE(again.ok) << again.describe();
        } else {
            std::vector<std::string> expected = files_before;
            expected.push_back(fs::path(user.image).filename().string());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(image_dir_files(), expected);
            EXPECT_EQ(status_of(session), disk_status::created);
            expect_error(create(user), code::disk_created, "nrvctl");
        }
        EXPECT_NO_FATAL_FAILURE(mount(session, user));
        EXPECT_EQ(loops_over(user.image).size(), 1u);
        EXPECT_EQ(krtcc_devices().size(), 1u);
        const client_answer unmounted = session.call(sys::disk_manage::user::unmount());
        EXPECT_TRUE(unmounted.ok) << unmounted.describe();
    }
}

}  // namespace
}  // namespace nrvtest::vm
