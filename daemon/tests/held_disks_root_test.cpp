// A disk as the kernel may hold it beyond what the daemon did: a copy of
// its mount in another account's mount namespace, a file system elsewhere
// named after one of its devices, a first mount whose root a kill left as
// mkfs made it, a root that cannot be given to its owner. The daemon's disk
// code runs in-process on a machine of the sandbox's own, over the
// encrypting driver's stand-in (support/driver_stand_in.h), for each file
// system a disk may have whose mounts differ: ext2, whose mounts bear their
// device's numbers, and btrfs, whose mounts bear numbers of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/btrfs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bobs_disk.h"
#include "database/database.h"
#include "disk_devices.h"
#include "disk_handler.h"
#include "disk_paths.h"
#include "disk_reconcile.h"
#include "foundation/defer.h"
#include "foundation/mount_devices.h"
#include "foundation/nrvpath.h"
#include "krtcc/krtcc_ioctl.h"
#include "krtcc_device.h"
#include "loop_device.h"
#include "misc.h"
#include "mount_ops.h"
#include "mount_table.h"
#include "nrvctl_error.h"
#include "stop_session_handler.h"
#include "testsupport/eventually.h"
#include "testsupport/immutable.h"
#include "testsupport/logged_warnings.h"
#include "testsupport/mount_copy.h"
#include "testsupport/stalled_fuse.h"
#include "testsupport/waiting_child.h"

namespace {

namespace fs = std::filesystem;
using nrvtest::account;
using nrvtest::answers_success;
using nrvtest::enters;
using nrvtest::name_of;
using nrvtest::read_file;
using nrvtest::run;
using nrvtest::way;

// ext2, whose mounts bear their device's numbers, and btrfs, whose mounts
// bear numbers of their own.
class HeldDisks : public nrvtest::bobs_disk, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override { set_up(GetParam()); }

    // The start-up's look at bob's disk, as its log line names it.
    std::string adopt(std::error_code& ec) { return disk_reconcile::to_string(disk_reconcile::adopt(bob(), ec)); }
    static std::string found(disk_reconcile::found what) { return disk_reconcile::to_string(what); }

    // bob's disk mounted as a daemon killed right after its mount leaves
    // it: the devices up and the file system on his directory, no state
    // saved.
    void mount_and_forget()
    {
        disk_devices::stack devices;
        std::error_code ec;
        ASSERT_TRUE(devices.attach(image_path, m_image, ec)) << ec.message();
        ASSERT_TRUE(devices.add(m_key, ec)) << ec.message();
        ASSERT_EQ(sys::mount(devices.krtcc_name(), directory, GetParam()), 0);
        db::DiskState forgotten;
        devices.hand_over(forgotten);
    }

    // carol's copy of every mount, bob's disk among them, as her
    // `unshare -Urm` makes it.
    pid_t copy_as_carol() { return nrvtest::start_mount_copy(*m_sandbox, m_carol, m_children.pids()); }
};

// Any account's copy of bob's mount holds his device. Each way he lets go
// of his disk answers for his side and leaves nothing mounted on his
// directory; his next Mount works while the copy holds the device, and his
// files read back; once the copy is gone, his next request releases the
// devices, and his disk mounts anew.
TEST_P(HeldDisks, ACopyOfTheMountElsewhereLeavesTheOwnersRequestsWorking)
{
    for (const way how : {way::unmount, way::force_unmount, way::close}) {
        SCOPED_TRACE(name_of(how));
        ASSERT_TRUE(answers_success(mount()));
        std::ofstream(directory + "/notes") << "bob's notes";
        const std::string device = state().get_krtcc_device_name();
        const pid_t copy = copy_as_carol();
        ASSERT_GT(copy, 0) << "no user namespace for carol";

        const std::error_code answered = let_go(how);
        EXPECT_FALSE(answered) << name_of(how) << " answered: " << answered.message();
        EXPECT_FALSE(state().is_mounted());
        EXPECT_EQ(bob().disk().get_status(), DiskStateInfo::unmounted);
        EXPECT_TRUE(nothing_mounted());
        EXPECT_TRUE(disk_devices::held(device)) << "the copy no longer holds the device";
        EXPECT_EQ(m_driver->removed_while_held(), 0) << "the device was removed under the copy";

        EXPECT_TRUE(answers_success(mount()));
        EXPECT_TRUE(state().is_mounted());
        EXPECT_EQ(read_file(directory + "/notes"), "bob's notes");
        EXPECT_TRUE(answers_success(request(disk_handler::unmount)));
        EXPECT_TRUE(nothing_mounted());

        ASSERT_NO_FATAL_FAILURE(end_holder(copy, device));
        EXPECT_TRUE(state().get_krtcc_device_name().empty());

        EXPECT_TRUE(answers_success(mount()));
        EXPECT_EQ(read_file(directory + "/notes"), "bob's notes");
        EXPECT_TRUE(answers_success(request(disk_handler::unmount)));
        expect_released();
    }
}

// The daemon restarted while only a copy holds the disk's devices: the new
// run keeps them for their owner, whose Mount mounts them again and whose
// request releases them once the copy is gone.
TEST_P(HeldDisks, ADaemonRestartedWhileACopyHoldsTheDiskKeepsItForItsOwner)
{
    ASSERT_TRUE(answers_success(mount()));
    std::ofstream(directory + "/notes") << "bob's notes";
    const std::string device = state().get_krtcc_device_name();
    const pid_t copy = copy_as_carol();
    ASSERT_GT(copy, 0) << "no user namespace for carol";
    EXPECT_TRUE(answers_success(request(disk_handler::unmount)));
    ASSERT_TRUE(nothing_mounted());

    // What a new run knows of the disk: its entry, as saved.
    bob().disk().state() = db::DiskState{};
    std::error_code ec;
    EXPECT_NE(adopt(ec), found(disk_reconcile::found::mounted));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(state().is_mounted());
    EXPECT_TRUE(disk_devices::held(device));
    EXPECT_EQ(m_driver->removed_while_held(), 0);

    EXPECT_TRUE(answers_success(mount()));
    EXPECT_EQ(read_file(directory + "/notes"), "bob's notes");
    EXPECT_TRUE(answers_success(request(disk_handler::unmount)));

    ASSERT_NO_FATAL_FAILURE(end_holder(copy, device));
}

// The driver takes a key only when it adds a device: over the devices kept
// for bob's disk, his Mount's key is checked as the driver checks it. Each
// key the driver refuses is refused with the driver's own answer, as on
// his disk once nothing is kept, before a restart and after it; nothing of
// the kept devices changes. His own key mounts them and his files read
// back. Every key is wiped after its use.
TEST_P(HeldDisks, AKeptDeviceMountsOnlyWithItsDisksKey)
{
    ASSERT_TRUE(answers_success(mount()));
    std::ofstream(directory + "/notes") << "bob's notes";
    const std::string device = state().get_krtcc_device_name();
    const std::string loop = state().get_loop_device_name();
    const pid_t copy = copy_as_carol();
    ASSERT_GT(copy, 0) << "no user namespace for carol";
    ASSERT_TRUE(answers_success(request(disk_handler::unmount)));
    ASSERT_TRUE(disk_devices::kept(state()));

    std::vector<unsigned char> flipped = m_key;
    flipped[0] ^= 1;
    const struct {
        const char* what;
        std::vector<unsigned char> key;
        std::error_code answer;
    } refused[] = {
        {"a key with one bit flipped", flipped, {EKEYREJECTED, std::generic_category()}},
        {"another key", std::vector<unsigned char>(32, 0xa5), {EKEYREJECTED, std::generic_category()}},
        {"a key of 16 bytes",
         std::vector<unsigned char>(m_key.begin(), m_key.begin() + 16),
         {EINVAL, std::generic_category()}},
    };
    const auto expect_refused = [&](const char* when) {
        for (const auto& row : refused) {
            SCOPED_TRACE(std::string(when) + ", " + row.what);
            int forgotten = 0;
            EXPECT_EQ(mount_with(row.key, &forgotten), row.answer);
            EXPECT_EQ(forgotten, 1) << "the key was not wiped once";
            EXPECT_TRUE(nothing_mounted());
            EXPECT_FALSE(state().is_mounted());
            EXPECT_EQ(bob().disk().get_status(), DiskStateInfo::unmounted);
            EXPECT_EQ(state().get_krtcc_device_name(), device);
            EXPECT_EQ(state().get_loop_device_name(), loop);
            EXPECT_TRUE(disk_devices::held(device));
            EXPECT_EQ(m_driver->devices().size(), 1u);
            // A key taken wrongly: the next row starts from the kept devices again.
            if (state().is_mounted()) {
                EXPECT_TRUE(answers_success(request(disk_handler::unmount)));
            }
        }
    };
    expect_refused("kept");

    // What a new run knows of the disk: its entry, as saved.
    bob().disk().state() = db::DiskState{};
    std::error_code ec;
    EXPECT_EQ(adopt(ec), found(disk_reconcile::found::kept));
    EXPECT_FALSE(ec) << ec.message();
    expect_refused("kept across a restart");

    int forgotten = 0;
    EXPECT_TRUE(answers_success(mount_with(m_key, &forgotten)));
    EXPECT_EQ(forgotten, 1);
    EXPECT_EQ(state().get_krtcc_device_name(), device);
    EXPECT_EQ(read_file(directory + "/notes"), "bob's notes");
    EXPECT_TRUE(answers_success(request(disk_handler::unmount)));

    // Nothing kept: the driver's own answers.
    ASSERT_NO_FATAL_FAILURE(end_holder(copy, device));
    for (const auto& row : refused) {
        SCOPED_TRACE(std::string("nothing kept, ") + row.what);
        EXPECT_EQ(mount_with(row.key), row.answer);
        EXPECT_TRUE(nothing_mounted());
        expect_released();
    }
    EXPECT_TRUE(answers_success(mount()));
    EXPECT_EQ(read_file(directory + "/notes"), "bob's notes");
    EXPECT_TRUE(answers_success(request(disk_handler::unmount)));
    expect_released();
}

// alice's disk beside bob's, of the same size, so that their encrypting
// devices have one size too: both kept for carol's copy across a restart,
// each disk keeps its own devices, as the block layer pairs them; once the
// copy is gone bob's Mount releases his and mounts anew, and the next
// start adopts his mounted disk and releases hers; every file reads back
// from its own disk, and nothing is left.
TEST_P(HeldDisks, TwoKeptDisksOfOneSizeAreEachReleasedAndMountAgain)
{
    const account alice_account = m_sandbox->add_account("alice");
    const std::string alice_image = "/var/nrvvd/alice.img";
    const std::string alice_directory = "/nrv/alice";
    const std::vector<unsigned char> alice_key(32, 0x3c);
    struct stat alice_stat {};
    ASSERT_EQ(::mkdir(alice_directory.c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_EQ(::chown(alice_directory.c_str(), alice_account.uid, alice_account.gid), 0);
    ASSERT_NO_FATAL_FAILURE(make_disk(bob_id + 1, "alice", alice_image, alice_stat, alice_key));
    m_others.push_back({alice_directory, alice_stat});
    db::UserEntry& alice = *m_database.select_user_entry("alice");
    transfer_session alices;
    alices.set_role(false);
    alices.bind_entry(bob_id + 1, "alice");
    alices.open();
    const auto mount_alice = [&] {
        std::error_code ec;
        disk_handler::mount_disk(
            alice, alice_stat, alice_key, [] {}, ec);
        return ec;
    };

    ASSERT_TRUE(answers_success(mount()));
    ASSERT_TRUE(answers_success(mount_alice()));
    std::ofstream(directory + "/notes") << "bob's notes";
    std::ofstream(alice_directory + "/notes") << "alice's notes";
    const std::string bobs_device = state().get_krtcc_device_name();
    const std::string alices_device = alice.disk().state().get_krtcc_device_name();
    const std::string bobs_loop = state().get_loop_device_name();
    const std::string alices_loop = alice.disk().state().get_loop_device_name();
    const pid_t copy = copy_as_carol();
    ASSERT_GT(copy, 0) << "no user namespace for carol";
    EXPECT_TRUE(answers_success(request(disk_handler::unmount)));
    EXPECT_TRUE(answers_success(request(disk_handler::unmount, alices)));
    ASSERT_TRUE(disk_devices::kept(state()));
    ASSERT_TRUE(disk_devices::kept(alice.disk().state()));

    // A restart while the copy holds both.
    bob().disk().state() = db::DiskState{};
    alice.disk().state() = db::DiskState{};
    std::error_code ec;
    EXPECT_EQ(adopt(ec), found(disk_reconcile::found::kept));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(found(disk_reconcile::adopt(alice, ec)), found(disk_reconcile::found::kept));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(state().get_krtcc_device_name(), bobs_device);
    EXPECT_EQ(state().get_loop_device_name(), bobs_loop);
    EXPECT_EQ(alice.disk().state().get_krtcc_device_name(), alices_device);
    EXPECT_EQ(alice.disk().state().get_loop_device_name(), alices_loop);
    EXPECT_EQ(m_driver->removed_while_held(), 0);

    m_children.end(copy);
    ASSERT_TRUE(
        nrvtest::eventually([&] { return !disk_devices::held(bobs_device) && !disk_devices::held(alices_device); }));
    EXPECT_TRUE(answers_success(mount()));
    EXPECT_EQ(read_file(directory + "/notes"), "bob's notes");

    // The next start: bob's disk mounted, alice's devices kept for nobody.
    bob().disk().state() = db::DiskState{};
    alice.disk().state() = db::DiskState{};
    EXPECT_EQ(adopt(ec), found(disk_reconcile::found::mounted));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(found(disk_reconcile::adopt(alice, ec)), found(disk_reconcile::found::released));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(sys::find_loop_devices_backed_by(alice_stat.st_dev, alice_stat.st_ino, ec).empty());
    EXPECT_EQ(m_driver->devices().size(), 1u);

    EXPECT_TRUE(answers_success(mount_alice()));
    EXPECT_EQ(read_file(alice_directory + "/notes"), "alice's notes");
    EXPECT_TRUE(answers_success(request(disk_handler::unmount)));
    EXPECT_TRUE(answers_success(request(disk_handler::unmount, alices)));
    EXPECT_TRUE(nothing_mounted());
    EXPECT_TRUE(sys::find_loop_devices_backed_by(alice_stat.st_dev, alice_stat.st_ino, ec).empty());
    expect_released();
}

// A half-built stack (the daemon killed between the encrypting device's
// ADD and the mount) and, somewhere, another account's file system that
// bears that device's name as its source: the start-up still releases the
// stack, as the name proves nothing.
TEST_P(HeldDisks, AMountNamedAfterAHalfBuiltStacksDeviceDoesNotKeepItFromBeingReleased)
{
    std::error_code ec;
    std::string loop;
    {
        sys::LoopDevice attached = sys::LoopDevice::attach_free(image_path, ec);
        ASSERT_TRUE(attached.used()) << ec.message();
        loop = attached.get_device_name();
    }
    const std::string device = m_driver->add(loop, m_key);
    ASSERT_FALSE(device.empty()) << std::strerror(errno);
    const std::string elsewhere = "/var/tmp/named";
    fs::create_directories(elsewhere);
    ASSERT_EQ(::mount(device.c_str(), elsewhere.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    ASSERT_EQ(sys::find_mount(elsewhere, ec)->source, device);

    EXPECT_EQ(adopt(ec), found(disk_reconcile::found::released));
    EXPECT_FALSE(ec) << ec.message();
    expect_released();
    EXPECT_EQ(::umount2(elsewhere.c_str(), 0), 0);
}

// An encrypting device that no disk's record holds, over a file that is no
// disk's image: the device an ADD made once its lock came free, after the
// daemon that gave up on it had ended, of a disk removed since. It carries
// a key, and the start-up removes it.
TEST_P(HeldDisks, TheStartRemovesAnEncryptingDeviceThatNoRecordHolds)
{
    const std::string stray = "/var/tmp/stray.img";
    std::ofstream(stray).close();
    ASSERT_EQ(::truncate(stray.c_str(), off_t{16} << 20), 0) << std::strerror(errno);
    const auto removed = foundation::make_deferred([&stray] { ::unlink(stray.c_str()); });
    std::error_code ec;
    sys::LoopDevice attached = sys::LoopDevice::attach_free(stray, ec);
    ASSERT_TRUE(attached.used()) << ec.message();
    const std::string device = m_driver->add(attached.get_device_name(), m_key);
    ASSERT_FALSE(device.empty()) << std::strerror(errno);

    disk_reconcile::adopt_all(m_database);
    EXPECT_TRUE(m_driver->devices().empty()) << device << ", which no record holds, is left";
    EXPECT_TRUE(attached.drop(ec)) << ec.message();
}

// An adopted disk's root is a live file system's, which its owner, or any
// account she lets list it, may hold: it is proven hers, never changed. A
// root of hers keeps the mode she gave it, and the disk is adopted; one
// left as mkfs made it, root's (an earlier release's first mount that a
// kill stopped before it gave the root), is not hers, and the disk is taken
// down rather than left open to others.
TEST_P(HeldDisks, AnAdoptedRootIsProvenNeverChanged)
{
    struct row {
        const char* what;
        bool hers;
    };
    for (const row& r : {row{"her own, 0755", true}, row{"root's, as mkfs left it", false}}) {
        SCOPED_TRACE(r.what);
        ASSERT_NO_FATAL_FAILURE(mount_and_forget());
        ASSERT_EQ(::chown(directory.c_str(), r.hers ? m_bob.uid : 0, r.hers ? m_bob.gid : 0), 0);
        ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);

        std::error_code ec;
        const std::string adopted = adopt(ec);
        EXPECT_FALSE(ec) << ec.message();
        if (r.hers) {
            EXPECT_EQ(adopted, found(disk_reconcile::found::mounted));
            struct stat root {};
            ASSERT_EQ(::stat(directory.c_str(), &root), 0);
            EXPECT_EQ(root.st_uid, m_bob.uid);
            EXPECT_EQ(root.st_gid, m_bob.gid);
            EXPECT_EQ(root.st_mode & 07777, 0755u) << "the adoption changed the mode she gave her root";
            try_force_unmount_user_disk(bob(), ec);
            EXPECT_FALSE(ec) << ec.message();
        } else {
            EXPECT_NE(adopted, found(disk_reconcile::found::mounted));
            EXPECT_FALSE(state().is_mounted());
        }
        EXPECT_TRUE(nothing_mounted());
        expect_released();
        bob().disk().state() = db::DiskState{};
    }
}

// A root the daemon cannot give to the owner (here made immutable and
// root's beforehand) would leave the disk open to every account: neither a
// Mount nor the start-up's adoption leaves it mounted, and the Mount says
// why it failed.
TEST_P(HeldDisks, ARootThatCannotBeGivenToItsOwnerIsNeverLeftMounted)
{
    {
        disk_devices::stack devices;
        std::error_code ec;
        ASSERT_TRUE(devices.attach(image_path, m_image, ec)) << ec.message();
        ASSERT_TRUE(devices.add(m_key, ec)) << ec.message();
        ASSERT_EQ(sys::mount(devices.krtcc_name(), directory, GetParam()), 0);
        ASSERT_EQ(::chown(directory.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
        ASSERT_EQ(nrvtest::make_immutable(directory), "");
        ASSERT_EQ(::umount2(directory.c_str(), 0), 0);
        ASSERT_TRUE(devices.release(ec)) << ec.message();
    }

    EXPECT_EQ(mount(), make_error_code(nrvctl_error::mount_failure));
    EXPECT_FALSE(state().is_mounted());
    EXPECT_NE(bob().disk().get_status(), DiskStateInfo::mounted);
    EXPECT_TRUE(nothing_mounted());
    expect_released();

    ASSERT_NO_FATAL_FAILURE(mount_and_forget());
    std::error_code ec;
    EXPECT_NE(adopt(ec), found(disk_reconcile::found::mounted));
    EXPECT_FALSE(state().is_mounted());
    EXPECT_TRUE(nothing_mounted());
    expect_released();
}

// bob's shell inside his disk: his ForceUnmount ends it and releases the
// disk, whatever numbers the disk's mount bears.
TEST_P(HeldDisks, ForceUnmountEndsTheOwnersProcessesOnTheDisk)
{
    ASSERT_TRUE(answers_success(mount()));
    const account bob_account = m_bob;
    const pid_t shell = nrvtest::start_waiting_child(
        [bob_account] { return nrvtest::become(bob_account) && ::chdir(directory.c_str()) == 0; }, m_children.pids());
    ASSERT_GT(shell, 0);

    EXPECT_TRUE(answers_success(request(disk_handler::force_unmount)));
    int status = 0;
    EXPECT_EQ(::waitpid(shell, &status, WNOHANG), shell) << "his shell on the disk lives";
    std::erase(m_children.pids(), shell);
    EXPECT_FALSE(state().is_mounted());
    EXPECT_TRUE(nothing_mounted());
    expect_released();
}

// A type whose mount would run a helper program of "/sbin", here a FUSE
// helper of a file system without Unix owners, whose root stays root's and
// 0777 with allow_other whatever chown and chmod answer (as a helper's
// default for such a file system is). The daemon's mount runs no helper:
// the Mount fails, nothing is mounted on bob's directory, and no other
// account gets into it.
TEST_P(HeldDisks, AMountRunsNoHelperProgram)
{
    const std::string helper = "/sbin/mount.nrvcareless";
    ASSERT_EQ(::symlink(NRVTEST_CARELESS_FUSE, helper.c_str()), 0) << std::strerror(errno);
    bob().disk().set_fs("nrvcareless");

    const std::error_code answered = mount();
    EXPECT_TRUE(answered) << "a Mount through the helper answered success";
    EXPECT_FALSE(state().is_mounted());
    EXPECT_NE(bob().disk().get_status(), DiskStateInfo::mounted);
    EXPECT_TRUE(nothing_mounted());
    EXPECT_FALSE(enters(m_carol, directory)) << "carol got into bob's directory";
    while (::umount2(directory.c_str(), MNT_DETACH) == 0) {
    }
    expect_released();
    ::unlink(helper.c_str());
}

// Such a file system left on bob's directory over his disk's devices (an
// earlier run's mount through that helper): its root is root's whatever
// chown was asked. The start-up takes the mount down rather than adopt, or
// leave, a disk open to every account: by the type the mount shows, which
// is not the one stored for a disk that only a helper mounted ("ntfs",
// whose helper's mount reads "fuseblk"), or, where the types agree, by its
// root, which is not bob's.
TEST_P(HeldDisks, AnAdoptedRootThatKeepsNoOwnerIsTakenDown)
{
    const std::string read_back = "The root of the disk on " + directory + " is 0:0, not its owner's " +
                                  std::to_string(m_bob.uid) + ":" + std::to_string(m_bob.gid);
    struct kind {
        const char* stored;
        bool by_read_back;
    };
    for (const kind& k : {kind{"fuseblk", true}, kind{"ntfs", false}}) {
        SCOPED_TRACE(k.stored);
        bob().disk().set_fs(k.stored);
        std::string device;
        ASSERT_NO_FATAL_FAILURE(leave_helper_mount(NRVTEST_CARELESS_FUSE, device));
        std::error_code ec;

        ASSERT_TRUE(nrvtest::record_warnings());
        nrvtest::logged_warnings().clear();
        EXPECT_NE(adopt(ec), found(disk_reconcile::found::mounted));
        if (k.by_read_back) {
            EXPECT_NE(std::find(nrvtest::logged_warnings().begin(), nrvtest::logged_warnings().end(), read_back),
                      nrvtest::logged_warnings().end())
                << "the root was not refused by what it read back";
        }
        EXPECT_FALSE(state().is_mounted());
        EXPECT_TRUE(nothing_mounted());
        EXPECT_FALSE(enters(m_carol, directory)) << "carol got into bob's directory";
        while (::umount2(directory.c_str(), MNT_DETACH) == 0) {
        }
        expect_released();
    }
}

// A btrfs disk that the kernel assembles with a device of another file
// (one carrying the same file system's id, as an account that may attach
// an image of her own can make it): the daemon's fresh mount is no mount of
// the disk's one device, and its root is not handed over. That mount, the
// daemon's own, goes again by its mount id, and the disk is unmounted: its
// Unmount says it is not mounted, and nothing of it stays in the kernel.
TEST_P(HeldDisks, AFreshMountThatFailsItsProofIsTakenDown)
{
    if (std::string(GetParam()) != "btrfs")
        GTEST_SKIP() << "only btrfs assembles a file system of several devices";
    const std::string other_image = "/var/tmp/other.img";
    {
        std::ofstream(other_image).flush();
        fs::resize_file(other_image, std::uintmax_t{160} << 20);
    }
    std::error_code ec;
    sys::LoopDevice other = sys::LoopDevice::attach_free(other_image, ec);
    ASSERT_TRUE(other.used()) << ec.message();
    const std::string other_node = other.get_device_name();
    btrfs_ioctl_vol_args known{};
    std::strncpy(known.name, other_node.c_str(), sizeof(known.name) - 1);
    // Whatever the case comes to, the other device goes again: unknown to
    // btrfs, detached, its file removed.
    const auto gone = foundation::make_deferred([&known, &other, &other_image] {
        const int control = ::open("/dev/btrfs-control", O_RDWR | O_CLOEXEC);
        if (control >= 0) {
            ::ioctl(control, BTRFS_IOC_FORGET_DEV, &known);
            ::close(control);
        }
        std::error_code ignored;
        EXPECT_TRUE(other.drop(ignored)) << ignored.message();
        fs::remove(other_image, ignored);
    });
    {
        disk_devices::stack devices;
        ASSERT_TRUE(devices.attach(image_path, m_image, ec)) << ec.message();
        ASSERT_TRUE(devices.add(m_key, ec)) << ec.message();
        ASSERT_EQ(run({std::string(nrvpath::mkfs_prefix) + "btrfs", "-q", "-f", "-d", "single", "-m", "single",
                       devices.krtcc_name(), other_node}),
                  0);
        ASSERT_TRUE(devices.release(ec)) << ec.message();
    }
    // The other device known to the kernel, as a scan of the desktop makes
    // it known.
    const int control = ::open("/dev/btrfs-control", O_RDWR | O_CLOEXEC);
    ASSERT_GE(control, 0) << std::strerror(errno);
    EXPECT_EQ(::ioctl(control, BTRFS_IOC_SCAN_DEV, &known), 0) << std::strerror(errno);
    ::close(control);

    EXPECT_EQ(mount(), make_error_code(nrvctl_error::mount_failure));
    EXPECT_FALSE(state().is_mounted());
    EXPECT_NE(bob().disk().get_status(), DiskStateInfo::mounted);
    EXPECT_TRUE(nothing_mounted());
    EXPECT_EQ(request(disk_handler::unmount), make_error_code(nrvctl_error::disk_unmounted));
    EXPECT_EQ(request(disk_handler::force_unmount), make_error_code(nrvctl_error::disk_unmounted));
    while (::umount2(directory.c_str(), MNT_DETACH) == 0) {
    }
    expect_released();
}

// Two mounts stacked on bob's disk: a tmpfs, and his disk's own file system
// bound over that. Each way of letting go takes away the one on top; his
// disk's own mount still lies beneath, so the answer is the busy error and
// the disk stays mounted on its devices. Once the tmpfs is gone too, the
// same way takes his disk down and releases it.
TEST_P(HeldDisks, TheDisksMountBeneathAnotherKeepsItMounted)
{
    const std::string stage = "/var/tmp/stage";
    fs::create_directories(stage);
    for (const way how : {way::unmount, way::force_unmount, way::close}) {
        SCOPED_TRACE(name_of(how));
        ASSERT_TRUE(answers_success(mount()));
        const std::string device = state().get_krtcc_device_name();
        ASSERT_EQ(::mount(directory.c_str(), stage.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(stage.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::umount2(stage.c_str(), 0), 0) << std::strerror(errno);

        EXPECT_EQ(let_go(how), std::error_code(EBUSY, std::generic_category()));
        EXPECT_TRUE(state().is_mounted());
        EXPECT_EQ(bob().disk().get_status(), DiskStateInfo::mounted);
        EXPECT_EQ(state().get_krtcc_device_name(), device);
        EXPECT_EQ(m_driver->removed_while_held(), 0) << "a device was removed under a live file system";

        std::error_code ec;
        const std::optional<sys::mount_entry> top = sys::find_mount(directory, ec);
        ASSERT_TRUE(top.has_value());
        ASSERT_EQ(top->fstype, "tmpfs");
        ASSERT_EQ(::umount2(directory.c_str(), 0), 0) << std::strerror(errno);
        EXPECT_TRUE(answers_success(let_go(how)));
        EXPECT_TRUE(nothing_mounted());
        expect_released();
        while (::umount2(directory.c_str(), MNT_DETACH) == 0) {
        }
    }
}

// bob's own FUSE file system over his mounted disk (his root is his, so
// fusermount lets him put one there, and with allow_other where the
// machine's fuse.conf lets users ask for it), landed between the daemon's
// mount, or its look at the mount table, and its proof of what is on the
// directory; or there before a request: its server never answers an open,
// nor a look at attributes past the first. The daemon asks nothing of that
// file system that the kernel has not cached before it has proven the
// mount on top its disk's: the root is not proven (the busy error), btrfs's
// proof says no, the checks of the directory that Mount and Unmount make
// answer, and none of them waits on him.
TEST_P(HeldDisks, TheProofAsksNothingOfAFileSystemOnTop)
{
    ASSERT_TRUE(answers_success(mount()));
    std::error_code ec;
    const std::optional<sys::mount_entry> own = sys::find_mount(directory, ec);
    ASSERT_TRUE(own.has_value());
    const std::optional<dev_t> device = sys::block_device_number(state().get_krtcc_device_name());
    ASSERT_TRUE(device.has_value());
    nrvtest::stalled_fuse fuse(directory, nrvtest::stalled_fuse::holds::opens_and_looks);

    std::error_code given;
    std::future<bool> giving =
        std::async(std::launch::async, [this, &given] { return disk_devices::prove_root(bob().disk(), "bob", given); });
    std::future<bool> proving = std::async(
        std::launch::async, [&own, &device, this] { return mount_devices::is_btrfs_on(own->id, directory, *device); });
    std::error_code checked;
    std::future<bool> checking = std::async(std::launch::async, [this, &checked] {
        return misc::check_disk_paths(image_path, directory, checked) &&
               disk_paths::check_mount_directory(directory, checked);
    });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const bool gave_in_time = giving.wait_until(bound) == std::future_status::ready;
    const bool proved_in_time = proving.wait_until(bound) == std::future_status::ready;
    const bool checked_in_time = checking.wait_until(bound) == std::future_status::ready;
    const int held = fuse.opens_and_looks_held();
    // Whatever waits there comes free.
    fuse.release();
    EXPECT_TRUE(gave_in_time) << "the proof of the root waits on the file system on top";
    EXPECT_TRUE(proved_in_time) << "btrfs's proof waits on the file system on top";
    EXPECT_TRUE(checked_in_time) << "the check of the directory waits on the file system on top";
    EXPECT_EQ(held, 0) << "an open or a look at attributes of the file system on top was asked";
    EXPECT_FALSE(giving.get());
    EXPECT_EQ(given, std::error_code(EBUSY, std::generic_category()));
    EXPECT_FALSE(proving.get());
    EXPECT_TRUE(checking.get()) << checked.message();

    EXPECT_TRUE(answers_success(request(disk_handler::unmount)));
    EXPECT_TRUE(nothing_mounted());
    expect_released();
}

// The driver's REMOVE of the encrypting device refused once, as a driver
// that cannot take its device away answers: the stand-in's own control
// commands serve every other request. The count lives in a page shared
// with the children the commands are sent from (the daemon's bounded
// steps).
krtcc_detail::control_ops stand_in_ops{};

int& removes_to_refuse()
{
    static int* const shared =
        static_cast<int*>(::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    return *shared;
}

int refusing_ioctl(int fd, unsigned long request, unsigned long arg)
{
    if (request == KRTCC_CTL_REMOVE && removes_to_refuse() > 0) {
        --removes_to_refuse();
        errno = EBUSY;
        return -1;
    }
    return stand_in_ops.ioctl(fd, request, arg);
}

// Each way bob lets go of his disk, the driver refusing to remove its
// encrypting device: the disk is off his directory and the answer is his
// success, while the devices, the disk's key in the kernel still, stay on
// record; his next request releases them, and nothing is left.
TEST_P(HeldDisks, DevicesWhoseRemovalFailsStayOnRecordAndGoLater)
{
    stand_in_ops = krtcc_detail::set_control_ops(krtcc_detail::default_control_ops());
    krtcc_detail::set_control_ops({stand_in_ops.open, refusing_ioctl, stand_in_ops.close});
    const auto restored = foundation::make_deferred([] { krtcc_detail::set_control_ops(stand_in_ops); });
    for (const way how : {way::unmount, way::force_unmount, way::close}) {
        SCOPED_TRACE(name_of(how));
        ASSERT_TRUE(answers_success(mount()));
        const std::string device = state().get_krtcc_device_name();
        const std::string loop = state().get_loop_device_name();
        removes_to_refuse() = 1;

        // The close of a session is answered by what is on the directory;
        // the refusal it met on the way is what it logs.
        const std::error_code answered = let_go(how);
        if (how == way::close)
            EXPECT_TRUE(!answered || answered == std::error_code(EBUSY, std::generic_category())) << answered.message();
        else
            EXPECT_TRUE(answers_success(answered)) << name_of(how);
        EXPECT_EQ(removes_to_refuse(), 0) << "no REMOVE was asked for";
        EXPECT_FALSE(state().is_mounted());
        EXPECT_TRUE(nothing_mounted());
        EXPECT_EQ(state().get_krtcc_device_name(), device) << "the device whose removal failed was forgotten";
        EXPECT_EQ(state().get_loop_device_name(), loop);
        EXPECT_EQ(m_driver->devices(), std::vector<std::string>{device});

        EXPECT_TRUE(answers_success(request(disk_handler::get_status)));
        EXPECT_TRUE(state().get_krtcc_device_name().empty());
        EXPECT_TRUE(state().get_loop_device_name().empty());
        expect_released();
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(OfEachKind, HeldDisks, ::testing::Values("ext2", "btrfs"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
