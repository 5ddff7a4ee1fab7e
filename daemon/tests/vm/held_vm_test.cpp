// A disk on the real driver as the kernel may hold it beyond what the daemon
// did: another account's copy of its mount in a namespace of her own, a
// half-built stack whose device another file system is named after, a root
// that cannot be given to its owner; and the file systems offered: btrfs,
// whose mounts bear numbers of their own, adopted and released like ext4,
// and none without Unix owners.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database/requests.h"
#include "disk_devices.h"
#include "disk_vm.h"
#include "foundation/nrvpath.h"
#include "session/system_iface.h"
#include "testsupport/immutable.h"
#include "testsupport/mount_copy.h"
#include "testsupport/opening_loop.h"
#include "testsupport/waiting_child.h"

namespace nrvtest::vm {
namespace {

namespace fs = std::filesystem;
namespace sys = dbus_iface::system;

constexpr int ended_within_ms = 30000;

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What lies on the disk itself, not in the page cache.
std::string read_from_disk(const std::string& path)
{
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
    return read_file(path);
}

// Waits until nothing holds the device: the kernel lets go of it a moment
// after what held it is gone. Whether it came free.
bool comes_free(const std::string& device)
{
    for (int i = 0; i < 500 && disk_devices::held(device); ++i)
        ::usleep(20000);
    return !disk_devices::held(device);
}

class HeldDisks : public DiskVm {
protected:
    // Once what held the owner's device is gone, his next request releases
    // all of his disk.
    void expect_released_once_free(test_client& session, const std::string& device, const disk_user& owner)
    {
        ASSERT_TRUE(comes_free(device)) << device;
        EXPECT_EQ(status_of(session), disk_status::unmounted);
        EXPECT_TRUE(krtcc_devices().empty());
        EXPECT_TRUE(loops_over(owner.image).empty());
    }
};

// carol's copy of every mount holds bob's device while he lets go of his
// disk each way: each answers, nothing stays on his directory, his disk
// reads unmounted and its device stays (the driver keeps it for the copy's
// file system); his next Mount works and his files read back; once the copy
// is gone his next request releases the devices, and his disk mounts anew.
TEST_F(HeldDisks, ACopyOfTheMountElsewhereLeavesTheOwnersRequestsWorking)
{
    const disk_user bob = add_user("bob");
    const disk_user carol = add_user("carol");
    ASSERT_TRUE(create(bob).ok);
    const std::string dir = mount_dir("bob");
    for (const way how : {way::close, way::unmount, way::force}) {
        SCOPED_TRACE(name_of(how));
        nrvtest::child_processes kept;
        {
            test_client session = session_of(bob);
            ASSERT_NO_FATAL_FAILURE(mount(session, bob));
            std::ofstream(dir + "/notes") << "bob's notes, " << name_of(how);
            const std::string device = mount_at(dir).source;
            const pid_t copy = start_mount_copy(box().sandbox(), carol.who, kept.pids());
            ASSERT_GT(copy, 0) << "no copy of the mounts for carol";

            const client_answer released = let_go(session, how);
            EXPECT_TRUE(released.ok) << released.describe();
            EXPECT_EQ(mount_at(dir).source, "");
            EXPECT_TRUE(disk_devices::held(device)) << "the copy no longer holds " << device;
            EXPECT_EQ(krtcc_devices().size(), 1u);
            EXPECT_EQ(loops_over(bob.image).size(), 1u);
        }
        {
            test_client session = session_of(bob);
            EXPECT_EQ(status_of(session), disk_status::unmounted);
            ASSERT_NO_FATAL_FAILURE(mount(session, bob));
            EXPECT_EQ(read_from_disk(dir + "/notes"), std::string("bob's notes, ") + name_of(how));
            EXPECT_EQ(krtcc_devices().size(), 1u);
            const client_answer unmounted = session.call(sys::disk_manage::user::unmount());
            EXPECT_TRUE(unmounted.ok) << unmounted.describe();

            const std::string device = "/dev/" + krtcc_devices().front();
            kept.end(kept.pids().front());
            ASSERT_NO_FATAL_FAILURE(expect_released_once_free(session, device, bob));

            ASSERT_NO_FATAL_FAILURE(mount(session, bob));
            EXPECT_EQ(read_from_disk(dir + "/notes"), std::string("bob's notes, ") + name_of(how));
            const client_answer again = session.call(sys::disk_manage::user::unmount());
            EXPECT_TRUE(again.ok) << again.describe();
            EXPECT_TRUE(krtcc_devices().empty());
            EXPECT_TRUE(loops_over(bob.image).empty());
        }
    }
}

// The daemon killed while only carol's copy holds bob's unmounted disk: the
// next one finds the devices and keeps them for him; his Mount mounts them
// again; the administrator's removal of bob says the devices are held, and
// once the copy is gone, that removal, the first request that touches the
// disk, releases them and goes through.
TEST_F(HeldDisks, ADaemonRestartedWhileACopyHoldsTheDiskKeepsItForItsOwner)
{
    const disk_user bob = add_user("bob");
    const disk_user carol = add_user("carol");
    ASSERT_TRUE(create(bob).ok);
    const std::string dir = mount_dir("bob");
    nrvtest::child_processes kept;
    {
        test_client session = session_of(bob);
        ASSERT_NO_FATAL_FAILURE(mount(session, bob));
        std::ofstream(dir + "/notes") << "bob's notes";
        ASSERT_GT(start_mount_copy(box().sandbox(), carol.who, kept.pids()), 0);
        const client_answer unmounted = session.call(sys::disk_manage::user::unmount());
        EXPECT_TRUE(unmounted.ok) << unmounted.describe();
    }
    kill_daemon();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_EQ(krtcc_devices().size(), 1u);

    {
        test_client session = session_of(bob);
        EXPECT_NE(status_of(session), disk_status::mounted);
        ASSERT_NO_FATAL_FAILURE(mount(session, bob));
        EXPECT_EQ(read_from_disk(dir + "/notes"), "bob's notes");
        const client_answer unmounted = session.call(sys::disk_manage::user::unmount());
        EXPECT_TRUE(unmounted.ok) << unmounted.describe();
        EXPECT_EQ(status_of(session), disk_status::unmounted);
    }
    const std::string device = "/dev/" + krtcc_devices().front();
    expect_error(call(admin(), sys::user_manage::admin::remove(), Container::Profile("bob", "").serialize()),
                 code::devices_held, "nrvctl");

    kept.end(kept.pids().front());
    comes_free(device);
    const client_answer removed =
        call(admin(), sys::user_manage::admin::remove(), Container::Profile("bob", "").serialize());
    EXPECT_TRUE(removed.ok) << removed.describe();
    EXPECT_FALSE(box().registered("bob"));
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(bob.image).empty());
}

// alice's and bob's disks of one size (nrvmkdisk's default), both kept for
// carol's copy: the driver takes no key over a kept device, and a key it
// would refuse is refused all the same, before a kill of the daemon and
// after it, with the driver's answer; the next daemon keeps each disk's own
// devices (two devices of one size, told apart by the kernel's record of
// which sits over which), and alice's own key mounts hers again. Once the
// copy is gone each Mount releases the disk's devices and mounts it anew;
// every file reads back from its own disk.
TEST_F(HeldDisks, TwoKeptDisksOfOneSizeAnswerOnlyToTheirKeysAcrossARestart)
{
    const disk_user alice = add_user("alice");
    const disk_user bob = add_user("bob");
    const disk_user carol = add_user("carol");
    ASSERT_TRUE(create(alice).ok);
    ASSERT_TRUE(create(bob).ok);
    nrvtest::child_processes kept;
    for (const disk_user* user : {&alice, &bob}) {
        test_client session = session_of(*user);
        ASSERT_NO_FATAL_FAILURE(mount(session, *user));
        std::ofstream(mount_dir(user->who.login) + "/notes") << user->who.login << "'s notes";
    }
    ASSERT_GT(start_mount_copy(box().sandbox(), carol.who, kept.pids()), 0);
    std::vector<std::string> devices;
    for (const disk_user* user : {&alice, &bob}) {
        test_client session = session_of(*user);
        devices.push_back(mount_at(mount_dir(user->who.login)).source);
        const client_answer unmounted = session.call(sys::disk_manage::user::unmount());
        EXPECT_TRUE(unmounted.ok) << unmounted.describe();
    }
    ASSERT_EQ(krtcc_devices().size(), 2u);

    const auto wrong_key_refused = [&](const disk_user& user) {
        SCOPED_TRACE(user.who.login);
        test_client session = session_of(user);
        byte_vector key = disk_key(session, user.password);
        ASSERT_EQ(key.size(), 32u);
        key[31] ^= 0x80;
        expect_error(call(session, sys::disk_manage::user::mount(), key), EKEYREJECTED, "generic");
        EXPECT_EQ(mount_at(mount_dir(user.who.login)).source, "");
        EXPECT_NE(status_of(session), disk_status::mounted);
        EXPECT_EQ(krtcc_devices().size(), 2u);
        EXPECT_EQ(loops_over(user.image).size(), 1u);
    };
    wrong_key_refused(alice);
    kill_daemon();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_EQ(krtcc_devices().size(), 2u);
    wrong_key_refused(bob);
    {
        test_client session = session_of(alice);
        ASSERT_NO_FATAL_FAILURE(mount(session, alice));
        EXPECT_EQ(mount_at(mount_dir("alice")).source, devices[0]);
        EXPECT_EQ(read_from_disk(mount_dir("alice") + "/notes"), "alice's notes");
        EXPECT_TRUE(session.call(sys::disk_manage::user::unmount()).ok);
    }

    kept.end(kept.pids().front());
    for (const std::string& device : devices) {
        ASSERT_TRUE(comes_free(device)) << device;
    }
    for (const disk_user* user : {&bob, &alice}) {
        SCOPED_TRACE(user->who.login);
        test_client session = session_of(*user);
        ASSERT_NO_FATAL_FAILURE(mount(session, *user));
        EXPECT_EQ(read_from_disk(mount_dir(user->who.login) + "/notes"), user->who.login + "'s notes");
    }
    EXPECT_EQ(krtcc_devices().size(), 2u);
    for (const disk_user* user : {&alice, &bob}) {
        test_client session = session_of(*user);
        const client_answer unmounted = session.call(sys::disk_manage::user::unmount());
        EXPECT_TRUE(unmounted.ok) << unmounted.describe();
        EXPECT_TRUE(loops_over(user->image).empty());
    }
    EXPECT_TRUE(krtcc_devices().empty());
}

// A daemon killed after its Mount, the disk then unmounted by hand: a
// half-built stack. A tmpfs elsewhere named after its device does not keep
// the next start from releasing it.
TEST_F(HeldDisks, AMountNamedAfterAHalfBuiltStacksDeviceDoesNotKeepItFromBeingReleased)
{
    const disk_user alice = add_user("alice");
    ASSERT_TRUE(create(alice).ok);
    {
        test_client session = session_of(alice);
        ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    }
    const std::string device = mount_at(mount_dir("alice")).source;
    kill_daemon();
    ASSERT_EQ(::umount2(mount_dir("alice").c_str(), 0), 0) << std::strerror(errno);
    const std::string named = "/var/tmp/named";
    fs::create_directories(named);
    ASSERT_EQ(::mount(device.c_str(), named.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    ASSERT_EQ(mount_at(named).source, device);

    ASSERT_NO_FATAL_FAILURE(start_daemon());
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(alice.image).empty());
    EXPECT_EQ(::umount2(named.c_str(), 0), 0);

    test_client session = session_of(alice);
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    EXPECT_TRUE(session.call(sys::disk_manage::user::unmount()).ok);
}

// A root made root's and immutable on the disk beforehand cannot be given
// to its owner: the Mount fails, and neither a mount nor a device is left.
TEST_F(HeldDisks, ARootThatCannotBeGivenToItsOwnerIsNeverLeftMounted)
{
    const disk_user alice = add_user("alice");
    ASSERT_TRUE(create(alice).ok);
    const std::string dir = mount_dir("alice");
    test_client session = session_of(alice);
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(nrvtest::make_immutable(dir), "");
    ASSERT_TRUE(session.call(sys::disk_manage::user::unmount()).ok);

    expect_error(call(session, sys::disk_manage::user::mount(), disk_key(session, alice.password)), 8204, "nrvctl");
    EXPECT_EQ(mount_at(dir).source, "");
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(alice.image).empty());
    EXPECT_NE(status_of(session), disk_status::mounted);
}

// carol's descriptor that only names bob's directory (O_PATH: search of
// "/nrv" is all it asks), taken while his disk is mounted and kept across
// his session's close: the close answers, his disk is off his directory,
// and its device stays for her descriptor; his next Mount gives his disk
// back read-write with his files. Once she closes it, his next request
// releases the devices.
TEST_F(HeldDisks, AnotherAccountsPathDescriptorKeepsNoDiskOnItsDirectory)
{
    const disk_user bob = add_user("bob");
    const disk_user carol = add_user("carol");
    ASSERT_TRUE(create(bob).ok);
    const std::string dir = mount_dir("bob");
    nrvtest::child_processes held;
    std::string device;
    {
        test_client session = session_of(bob);
        ASSERT_NO_FATAL_FAILURE(mount(session, bob));
        std::ofstream(dir + "/notes") << "bob's notes";
        device = mount_at(dir).source;
        const account her = carol.who;
        const pid_t holder = start_waiting_child(
            [her, &dir] {
                return ::setgroups(0, nullptr) == 0 && ::setresgid(her.gid, her.gid, her.gid) == 0 &&
                       ::setresuid(her.uid, her.uid, her.uid) == 0 &&
                       ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW) >= 0;
            },
            held.pids());
        ASSERT_GT(holder, 0) << "carol could not name bob's directory";
        const client_answer closed = session.close();
        EXPECT_TRUE(closed.ok) << closed.describe();
    }
    EXPECT_EQ(mount_at(dir).source, "") << "bob's disk is on his directory still";
    EXPECT_TRUE(disk_devices::held(device)) << "carol's descriptor no longer holds " << device;
    {
        test_client session = session_of(bob);
        EXPECT_EQ(status_of(session), disk_status::unmounted);
        ASSERT_NO_FATAL_FAILURE(mount(session, bob));
        EXPECT_EQ(read_from_disk(dir + "/notes"), "bob's notes");
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
        EXPECT_EQ(vfs.f_flag & ST_RDONLY, 0u) << "bob's disk is read-only";
        std::ofstream(dir + "/more") << "more of bob's notes";
        EXPECT_EQ(read_from_disk(dir + "/more"), "more of bob's notes");
        const client_answer unmounted = session.call(sys::disk_manage::user::unmount());
        EXPECT_TRUE(unmounted.ok) << unmounted.describe();
        EXPECT_EQ(mount_at(dir).source, "");

        held.end_all();
        ASSERT_NO_FATAL_FAILURE(expect_released_once_free(session, device, bob));
    }
}

// Each user's first Mount of a disk fresh from mkfs (whose root is root's
// and 0755): carol's tight loop of opens of the user's directory, from
// before the Mount until after it, never gets a descriptor of the disk's
// file system. Three users of ext4, and one of btrfs where this "/sbin"
// offers it (the VM's space holds no xfs disk beside them: the sandbox's
// cases take xfs).
TEST_F(HeldDisks, NoOtherAccountEverOpensAFreshDisksRoot)
{
    const disk_user carol = add_user("carol");
    const struct {
        const char* login;
        const char* type;
        std::uint64_t size;
    } users[] = {
        {"dave", "ext4", default_size},
        {"erin", "ext4", default_size},
        {"frank", "ext4", default_size},
        // btrfs asks for some 110 MiB at least.
        {"gina", "btrfs", std::uint64_t{160} << 20},
    };
    for (const auto& row : users) {
        SCOPED_TRACE(std::string(row.login) + ", " + row.type);
        if (!fs::exists(std::string(nrvpath::mkfs_prefix) + row.type))
            continue;
        const disk_user user = add_user(row.login);
        const client_answer created = create(user.who.login, user.image, row.type, row.size);
        ASSERT_TRUE(created.ok) << created.describe();
        const std::string dir = mount_dir(row.login);
        test_client session = session_of(user);
        const byte_vector key = disk_key(session, user.password);
        {
            nrvtest::opening_loop loop(dir, carol.who.uid, carol.who.gid);
            ASSERT_TRUE(loop.started()) << "carol's loop never ran";
            const client_answer mounted = call(session, sys::disk_manage::user::mount(), key);
            EXPECT_TRUE(mounted.ok) << mounted.describe();
            const nrvtest::opening_loop::seen seen = loop.stop();
            EXPECT_TRUE(seen.ran) << "carol's loop did not run as carol";
            EXPECT_EQ(seen.got, 0) << "carol opened the root of the fresh disk " << seen.got << " times of "
                                   << seen.tries << " (it read " << seen.uid << ", mode " << std::oct << seen.mode
                                   << ")";
        }
        struct stat root {};
        ASSERT_EQ(::stat(dir.c_str(), &root), 0);
        EXPECT_EQ(root.st_uid, user.who.uid);
        EXPECT_EQ(root.st_mode & 07777, 0700u);
        EXPECT_TRUE(session.close().ok);
        EXPECT_EQ(mount_at(dir).source, "");
        EXPECT_TRUE(loops_over(user.image).empty());
    }
    EXPECT_TRUE(krtcc_devices().empty());
}

using Btrfs = DiskVm;

// A btrfs disk made, mounted, written and closed; mounted again and left
// mounted through a stop and a kill of the daemon: each next daemon adopts
// it, and its owner's Close, ForceUnmount (ending her shell inside) and
// Unmount release it. Her files read back from the disk throughout.
TEST_F(Btrfs, ADiskIsAdoptedAndReleasedLikeAnyOther)
{
    const disk_user dave = add_user("dave");
    // btrfs asks for some 110 MiB at least.
    const client_answer created = create(dave.who.login, dave.image, "btrfs", std::uint64_t{160} << 20);
    ASSERT_TRUE(created.ok) << created.describe();
    const std::string dir = mount_dir("dave");
    {
        test_client session = session_of(dave);
        ASSERT_NO_FATAL_FAILURE(mount(session, dave));
        EXPECT_EQ(mount_at(dir).source.rfind("/dev/krtcc", 0), 0u) << mount_at(dir).source;
        struct stat root {};
        ASSERT_EQ(::stat(dir.c_str(), &root), 0);
        EXPECT_EQ(root.st_uid, dave.who.uid);
        EXPECT_EQ(root.st_mode & 07777, 0700u);
        std::ofstream(dir + "/notes") << "dave's notes";
        EXPECT_TRUE(session.close().ok);
    }
    EXPECT_EQ(mount_at(dir).source, "");
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(dave.image).empty());

    const struct {
        int signal;
        way how;
    } rounds[] = {{SIGTERM, way::close}, {SIGKILL, way::force}, {SIGKILL, way::unmount}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(std::string(round.signal == SIGTERM ? "SIGTERM, " : "SIGKILL, ") + name_of(round.how));
        {
            test_client session = session_of(dave);
            ASSERT_NO_FATAL_FAILURE(mount(session, dave));
        }
        if (round.signal == SIGTERM)
            stop_daemon();
        else
            kill_daemon();
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        test_client session = session_of(dave);
        EXPECT_EQ(status_of(session), disk_status::mounted);
        EXPECT_EQ(read_from_disk(dir + "/notes"), "dave's notes");
        if (round.how == way::close) {
            EXPECT_TRUE(session.close().ok);
        } else if (round.how == way::force) {
            sandbox_process& shell = box().sandbox().start(
                {"/bin/sh", "-c", "trap '' TERM; cd '" + dir + "' && while :; do sleep 1; done"}, dave.who);
            const std::string cwd = "/proc/" + std::to_string(shell.pid()) + "/cwd";
            std::error_code ec;
            for (int i = 0; i < 500 && fs::read_symlink(cwd, ec).string() != dir; ++i)
                ::usleep(20000);
            const client_answer forced = session.call(sys::disk_manage::user::force_unmount());
            EXPECT_TRUE(forced.ok) << forced.describe();
            EXPECT_NE(shell.wait(ended_within_ms), sandbox_process::still_running);
        } else {
            const client_answer unmounted = session.call(sys::disk_manage::user::unmount());
            EXPECT_TRUE(unmounted.ok) << unmounted.describe();
        }
        EXPECT_EQ(mount_at(dir).source, "");
        EXPECT_TRUE(krtcc_devices().empty());
        EXPECT_TRUE(loops_over(dave.image).empty());
    }
}

using FileSystemTypes = DiskVm;

// A "/sbin" that has a mkfs of fat, of ntfs (whose FUSE helper keeps no
// owner) or of any type not known to keep Unix owners (here stand-ins: the
// machine may have none of them): Create refuses the type, as it refuses
// any type not offered, and makes nothing.
TEST_F(FileSystemTypes, NoneWithoutUnixOwnersIsOffered)
{
    const disk_user alice = add_user("alice");
    for (const char* type : {"vfat", "fat", "msdos", "exfat", "ntfs", "xyz"}) {
        SCOPED_TRACE(type);
        const std::string program = std::string(nrvpath::mkfs_prefix) + type;
        const bool stand_in = !fs::exists(program);
        if (stand_in) {
            std::ofstream(program) << "#!/bin/sh\nexit 0\n";
            fs::permissions(program, fs::perms(0755));
        }
        expect_error(create("alice", alice.image, type), code::fs_unsupported, "nrvctl");
        EXPECT_FALSE(fs::exists(alice.image));
        if (stand_in)
            fs::remove(program);
    }
    test_client session = session_of(alice);
    EXPECT_EQ(status_of(session), disk_status::none);
}

}  // namespace
}  // namespace nrvtest::vm
