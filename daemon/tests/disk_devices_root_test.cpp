// The devices under a disk as the disk requests build and take them down,
// on the real "/dev/loop-control", in a private mount namespace on a tmpfs
// of the case's own. The encrypting driver's devices are the VM's to make:
// here its control device is a stand-in, so that no case can remove a
// device of this machine's driver, and the cases are a request that stops
// half way, the release of a mounted disk's devices as far as the loop
// device, and what a restarted daemon finds in use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "database/disk_entry.h"
#include "database/user_entry.h"
#include "disk_devices.h"
#include "disk_reconcile.h"
#include "foundation/nrvpath.h"
#include "krtcc_device.h"
#include "loop_device.h"
#include "mount_ops.h"
#include "mount_table.h"
#include "nrvctl_error.h"
#include "stop_session_handler.h"
#include "testsupport/eventually.h"
#include "testsupport/mount_sandbox.h"

namespace {

// The driver's control device as a host without the device asked for
// answers: every command fails with ENODEV; what was sent is recorded, in
// a page shared with the children the commands are sent from (the
// daemon's bounded steps).
struct control_stand_in {
    static constexpr int fd = 1000;
    static constexpr int room = 64;
    struct log {
        int count;
        unsigned long requests[room];
        unsigned long values[room];
    };
    static log& shared()
    {
        static log* const page =
            static_cast<log*>(::mmap(nullptr, sizeof(log), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        return *page;
    }
    static void clear() { shared().count = 0; }
    static std::vector<unsigned long> requests()
    {
        return std::vector<unsigned long>(shared().requests, shared().requests + shared().count);
    }
    static std::vector<unsigned long> values()
    {
        return std::vector<unsigned long>(shared().values, shared().values + shared().count);
    }

    static int open(const char*, int) { return fd; }
    static int ioctl(int, unsigned long request, unsigned long arg)
    {
        log& l = shared();
        if (l.count < room) {
            l.requests[l.count] = request;
            l.values[l.count] = arg;
            ++l.count;
        }
        errno = ENODEV;
        return -1;
    }
    static int close(int) { return 0; }
};

class DiskDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for loop devices and mounts";
        control_stand_in::clear();
        m_control =
            krtcc_detail::set_control_ops({control_stand_in::open, control_stand_in::ioctl, control_stand_in::close});
        m_control_set = true;
        std::error_code ec;
        ASSERT_TRUE(m_sandbox.enter(ec)) << ec.message();
        char templ[] = "/tmp/nrv-disk-devices-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        m_root = templ;
        ASSERT_TRUE(m_sandbox.mount_tmpfs(m_root, "size=16m,mode=0755", ec)) << ec.message();
    }

    void TearDown() override
    {
        // Whatever a case left attached is a failure of that case; it is
        // detached all the same. A detach waits for the last close of a
        // concurrent scan.
        for (const struct stat& image : m_images) {
            std::vector<std::string> left;
            nrvtest::eventually([&] {
                std::error_code ec;
                left = sys::find_loop_devices_backed_by(image.st_dev, image.st_ino, ec);
                return left.empty();
            });
            for (const std::string& node : left) {
                ADD_FAILURE() << node << " still holds an image of the case";
                sys::LoopDevice device;
                std::error_code ignored;
                if (device.restore(node, ignored))
                    device.drop(ignored);
            }
        }
        if (!m_mounted.empty())
            ::umount2(m_mounted.c_str(), MNT_DETACH);
        m_sandbox.unmount_all();
        if (!m_root.empty())
            ::rmdir(m_root.c_str());
        if (m_control_set)
            krtcc_detail::set_control_ops(m_control);
    }

    std::string make_image(const std::string& name, struct stat& st)
    {
        const std::string path = m_root + "/" + name;
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::ftruncate(fd, 1 << 20), 0);
        EXPECT_EQ(::fstat(fd, &st), 0);
        ::close(fd);
        m_images.push_back(st);
        return path;
    }

    static std::vector<std::string> holding(const struct stat& image)
    {
        std::error_code ec;
        std::vector<std::string> nodes = sys::find_loop_devices_backed_by(image.st_dev, image.st_ino, ec);
        EXPECT_FALSE(ec) << ec.message();
        return nodes;
    }

    // Checked once the stack is gone: a detach that finds the device open
    // elsewhere (a concurrent scan of the loop devices opens each one)
    // completes at the last close, which a loaded machine may put off for
    // seconds.
    static bool released(const struct stat& image)
    {
        return nrvtest::eventually([&] { return holding(image).empty(); }, std::chrono::seconds(30));
    }

    // The device gone from the image, or its detach asked for and left by
    // the kernel to the device's last close (its autoclear flag set), which
    // another process's descriptor may put off for as long as it is open.
    static bool released_or_detaching(const struct stat& image, const std::string& node)
    {
        return nrvtest::eventually([&] {
            const std::vector<std::string> nodes = holding(image);
            if (nodes.empty())
                return true;
            std::ifstream autoclear(std::string(nrvpath::sys_block_dir) + node.substr(node.rfind('/') + 1) +
                                    "/loop/autoclear");
            int set = 0;
            return nodes == std::vector<std::string>{node} && autoclear >> set && set == 1;
        });
    }

    // The image on a loop device, as a mount of an earlier run left it.
    static std::string attach(const std::string& path)
    {
        std::error_code ec;
        sys::LoopDevice device = sys::LoopDevice::attach_free(path, ec);
        EXPECT_TRUE(device.used()) << ec.message();
        return device.get_device_name();
    }

    nrvtest::mount_sandbox m_sandbox;
    krtcc_detail::control_ops m_control{};
    bool m_control_set = false;
    std::string m_root;
    std::string m_mounted;
    std::vector<struct stat> m_images;
};

TEST_F(DiskDevices, ARequestThatStopsHalfWayLeavesNoDeviceBehind)
{
    struct stat image {};
    const std::string path = make_image("disk.img", image);
    {
        disk_devices::stack devices;
        std::error_code ec;
        ASSERT_TRUE(devices.attach(path, image, ec)) << ec.message();
        EXPECT_EQ(holding(image), std::vector<std::string>{devices.loop_name()});
        // A key the driver would not take stops the request before the
        // encrypting device is asked for.
        EXPECT_FALSE(devices.add(std::vector<unsigned char>(16, 7), ec));
        EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
        EXPECT_TRUE(devices.krtcc_name().empty());
    }
    EXPECT_TRUE(control_stand_in::requests().empty());
    EXPECT_TRUE(released(image));
}

// Another process on the machine that takes the free loop device between
// the number handed out and the image set on it: here, just before the
// first LOOP_SET_FD. The disk goes on another device; the other process
// keeps the one it took. (A test running beside this one may have taken
// the device first: the same race, without the squatter's image.)
struct squatted_set_fd {
    static inline sys::loop_detail::ops real{};
    static inline int squatter = -1;  // the other process's image
    static inline std::string taken;  // the device it took
    static inline bool squatted = false;
    static int ioctl(int fd, unsigned long request, unsigned long arg)
    {
        if (request == LOOP_SET_FD && taken.empty()) {
            taken = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
            squatted = real.ioctl(fd, LOOP_SET_FD, static_cast<unsigned long>(squatter)) == 0;
        }
        return real.ioctl(fd, request, arg);
    }
};

TEST_F(DiskDevices, ALoopDeviceTakenBeforeTheImageIsSetIsPassedOver)
{
    struct stat image {};
    const std::string path = make_image("disk.img", image);
    struct stat other {};
    const std::string other_path = make_image("other.img", other);
    squatted_set_fd::real = sys::loop_detail::default_ops();
    squatted_set_fd::taken.clear();
    squatted_set_fd::squatter = ::open(other_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(squatted_set_fd::squatter, 0);
    const sys::loop_detail::ops previous =
        sys::loop_detail::set_ops({squatted_set_fd::ioctl, squatted_set_fd::real.pause});
    {
        disk_devices::stack devices;
        std::error_code ec;
        const bool attached = devices.attach(path, image, ec);
        sys::loop_detail::set_ops(previous);
        ::close(squatted_set_fd::squatter);
        ASSERT_TRUE(squatted_set_fd::taken.starts_with("/dev/loop")) << squatted_set_fd::taken;
        if (squatted_set_fd::squatted) {
            EXPECT_EQ(holding(other), std::vector<std::string>{squatted_set_fd::taken});
            std::error_code dropped;
            sys::LoopDevice squatted;
            EXPECT_TRUE(squatted.restore(squatted_set_fd::taken, dropped) && squatted.drop(dropped))
                << dropped.message();
        }
        ASSERT_TRUE(attached) << ec.message();
        EXPECT_EQ(holding(image), std::vector<std::string>{devices.loop_name()});
        EXPECT_NE(devices.loop_name(), squatted_set_fd::taken);
    }
    EXPECT_TRUE(released(image));
}

// The name led to another file by the time the loop device opened it: the
// device is detached again and the disk reads as not there.
TEST_F(DiskDevices, AnImageSwappedBeforeItIsAttachedIsRefused)
{
    struct stat checked {};
    struct stat other {};
    make_image("checked.img", checked);
    const std::string swapped = make_image("swapped.img", other);
    {
        disk_devices::stack devices;
        std::error_code ec;
        EXPECT_FALSE(devices.attach(swapped, checked, ec));
        EXPECT_EQ(ec, make_error_code(nrvctl_error::disk_not_exist));
    }
    EXPECT_TRUE(released(other));
    EXPECT_TRUE(released(checked));
}

// A mounted disk's devices go top down, the encrypting device first; each
// name is cleared as far as its release came, and only once its device is
// gone.
TEST_F(DiskDevices, TheReleaseOfAMountedDiskGoesTopDownAsFarAsItCan)
{
    struct stat image {};
    const std::string path = make_image("disk.img", image);
    std::string loop = attach(path);
    ASSERT_FALSE(loop.empty());

    // A loop device kept alone, its encrypting device gone: detached.
    db::DiskState state;
    state.set_loop_device_name(loop);
    std::error_code ec;
    EXPECT_TRUE(disk_devices::release(state, ec));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(state.get_loop_device_name().empty());
    EXPECT_TRUE(released(image));
    loop = attach(path);
    ASSERT_FALSE(loop.empty());

    // A loop name that no handle can be rebuilt from stays kept.
    state.set_krtcc_device_name("/dev/krtcc0");
    state.set_loop_device_name("/dev/loopx");
    EXPECT_FALSE(disk_devices::release(state, ec));
    EXPECT_EQ(ec, make_error_code(sys::LoopError::device_name_not_valid));
    EXPECT_TRUE(state.get_krtcc_device_name().empty());
    EXPECT_EQ(state.get_loop_device_name(), "/dev/loopx");

    // The driver has no such encrypting device (taken away by hand): its
    // name is cleared, and the loop device is detached.
    state.set_krtcc_device_name("/dev/krtcc3");
    state.set_loop_device_name(loop);
    ec.clear();
    EXPECT_TRUE(disk_devices::release(state, ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_device));
    EXPECT_TRUE(state.get_krtcc_device_name().empty());
    EXPECT_TRUE(state.get_loop_device_name().empty());
    EXPECT_TRUE(released(image));

    // Each release asked the driver to remove its device, by index.
    const std::vector<unsigned long> removes(2, KRTCC_CTL_REMOVE);
    EXPECT_EQ(control_stand_in::requests(), removes);
    EXPECT_EQ(control_stand_in::values(), (std::vector<unsigned long>{0, 3}));
}

TEST_F(DiskDevices, WhatAnEarlierRunLeftIsFoundInUse)
{
    struct stat image {};
    const std::string path = make_image("disk.img", image);
    const std::string directory = m_root + "/alice";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    std::error_code ec;

    disk_devices::in_use found = disk_devices::find_in_use(directory, path, image, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(found.any());

    const std::string loop = attach(path);
    found = disk_devices::find_in_use(directory, path, image, ec);
    EXPECT_EQ(found.loops, std::vector<std::string>{loop});
    EXPECT_FALSE(found.mount.has_value());
    EXPECT_TRUE(found.any());

    // Something mounted on the directory, though not an encrypting device:
    // in use, and not the disk's own stack to take over.
    ASSERT_EQ(::mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    m_mounted = directory;
    found = disk_devices::find_in_use(directory, path, image, ec);
    ASSERT_TRUE(found.mount.has_value());
    EXPECT_EQ(found.mount->mount_point, directory);
    EXPECT_TRUE(found.any());
    EXPECT_FALSE(found.own_stack());

    sys::LoopDevice device;
    ASSERT_TRUE(device.restore(loop, ec) && device.drop(ec)) << ec.message();
}

// A loop device whose backing file changed between the look that found it
// and the detach: its number serves another file now, as after a detach
// and another program's attach. Here the file is swapped in place with
// LOOP_CHANGE_FD, which a read-only device allows, so that the swap needs
// no moment without the handles' descriptors open.
std::string attach_read_only(const std::string& path)
{
    std::error_code ec;
    for (int tries = 0; tries < 5; ++tries) {
        sys::LoopDevice device = sys::LoopDevice::get_free(ec);
        if (device.set_backing_file(path, ec) && device.set_read_only(true).setup(ec))
            return device.get_device_name();
    }
    ADD_FAILURE() << ec.message();
    return {};
}

bool change_backing(const std::string& node, const std::string& path)
{
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int device = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    const bool changed = file >= 0 && device >= 0 && ::ioctl(device, LOOP_CHANGE_FD, file) == 0;
    ::close(device);
    ::close(file);
    return changed;
}

TEST_F(DiskDevices, ARestoredLoopDeviceIsDetachedOnlyWhileItHoldsTheFileItHeld)
{
    struct stat image {};
    struct stat other {};
    const std::string path = make_image("disk.img", image);
    const std::string other_path = make_image("other.img", other);
    const std::string node = attach_read_only(path);
    ASSERT_FALSE(node.empty());
    std::error_code ec;
    {
        sys::LoopDevice restored;
        ASSERT_TRUE(restored.restore(node, ec)) << ec.message();
        ASSERT_TRUE(change_backing(node, other_path)) << std::strerror(errno);
        EXPECT_FALSE(restored.drop(ec));
        EXPECT_EQ(ec, sys::LoopError::device_busy);
        EXPECT_EQ(holding(other), std::vector<std::string>{node});
    }
    ec.clear();
    sys::LoopDevice again;
    ASSERT_TRUE(again.restore(node, ec) && again.drop(ec)) << ec.message();
    EXPECT_TRUE(released_or_detaching(other, node));
}

// The start-up's release of a loop device left over the image: the device
// takes another file between the kernel's view and the detach. It stays.
struct swapped_before_restore {
    static inline sys::loop_detail::ops real{};
    static inline std::string node;
    static inline std::string swap_in;
    static inline int looks = 0;
    static int ioctl(int fd, unsigned long request, unsigned long arg)
    {
        if (request == LOOP_GET_STATUS64) {
            std::error_code ignored;
            const auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored);
            // The first look is the view's, the second the detach's own.
            if (opened == node && ++looks == 2)
                change_backing(node, swap_in);
        }
        return real.ioctl(fd, request, arg);
    }
};

TEST_F(DiskDevices, TheStartUpDetachesNoLoopDeviceThatTookAnotherFileSinceItLooked)
{
    struct stat image {};
    struct stat other {};
    const std::string path = make_image("disk.img", image);
    const std::string other_path = make_image("other.img", other);
    const std::string directory = m_root + "/alice";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    const std::string node = attach_read_only(path);
    ASSERT_FALSE(node.empty());

    db::UserEntry alice;
    alice.disk().set_path(path);
    alice.disk().set_mount_directory(directory);
    alice.disk().set_fs("ext2");
    alice.disk().set_status(DiskStateInfo::unmounted);
    swapped_before_restore::real = sys::loop_detail::default_ops();
    swapped_before_restore::node = node;
    swapped_before_restore::swap_in = other_path;
    swapped_before_restore::looks = 0;
    const sys::loop_detail::ops previous =
        sys::loop_detail::set_ops({swapped_before_restore::ioctl, swapped_before_restore::real.pause});
    std::error_code ec;
    const disk_reconcile::found what = disk_reconcile::adopt(alice, ec);
    sys::loop_detail::set_ops(previous);
    ASSERT_GE(swapped_before_restore::looks, 2);
    EXPECT_EQ(what, disk_reconcile::found::left);
    EXPECT_EQ(holding(other), std::vector<std::string>{node});

    ec.clear();
    sys::LoopDevice device;
    ASSERT_TRUE(device.restore(node, ec) && device.drop(ec)) << ec.message();
    EXPECT_TRUE(released_or_detaching(other, node));
}

// A mount over a user's directory whose source names an encrypting device
// while its numbers or its type are another's: what a user makes with a
// FUSE file system named after another user's device, or root by hand.
// Whoever runs there, the daemon must not take it for the disk, at its
// start or at a Mount, and an Unmount, ForceUnmount or Close of the disk,
// or the shutdown, must kill nothing, unmount nothing and ask the driver
// to remove nothing: the device it names may be another user's.
enum class impostor { named_tmpfs, bind_of_named_tmpfs, image_loop_named };

class ForeignMounts : public DiskDevices, public ::testing::WithParamInterface<impostor> {
protected:
    void TearDown() override
    {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
        DiskDevices::TearDown();
    }

    // A process of the user's with its working directory on the mount.
    void start_user_inside(const std::string& directory)
    {
        m_child = ::fork();
        ASSERT_GE(m_child, 0) << std::strerror(errno);
        if (m_child == 0) {
            if (::chdir(directory.c_str()) == 0)
                ::pause();
            ::_exit(1);
        }
        const std::string cwd = "/proc/" + std::to_string(m_child) + "/cwd";
        ASSERT_TRUE(nrvtest::eventually([&] {
            std::error_code ignored;
            return std::filesystem::read_symlink(cwd, ignored) == directory;
        }));
    }

    bool child_alive() const { return m_child > 0 && ::waitpid(m_child, nullptr, WNOHANG) == 0; }

    pid_t m_child = -1;
};

std::string impostor_name(const ::testing::TestParamInfo<impostor>& info)
{
    switch (info.param) {
    case impostor::named_tmpfs:
        return "ATmpfsNamedAfterAnEncryptingDevice";
    case impostor::bind_of_named_tmpfs:
        return "ABindMountOfOne";
    case impostor::image_loop_named:
        return "TheImagesLoopDeviceUnderAnEncryptingDevicesName";
    }
    return "unknown";
}

TEST_P(ForeignMounts, AreNeverTakenForTheDiskNorReleasedAsIt)
{
    struct stat image {};
    const std::string path = make_image("disk.img", image);
    const std::string directory = m_root + "/alice";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    const std::string named = "/dev/krtcc5";
    // The image on its one loop device, as a mount of the disk leaves it.
    const std::string loop = attach(path);
    ASSERT_FALSE(loop.empty());
    std::error_code ec;
    switch (GetParam()) {
    case impostor::named_tmpfs:
        ASSERT_EQ(::mount(named.c_str(), directory.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
        break;
    case impostor::bind_of_named_tmpfs: {
        const std::string other = m_root + "/bob";
        ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
        ASSERT_EQ(::mount(named.c_str(), other.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(other.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        break;
    }
    case impostor::image_loop_named: {
        // A node of that name for the loop device, on a writable layer over
        // "/dev" that only this namespace sees.
        struct stat node {};
        ASSERT_EQ(::stat(loop.c_str(), &node), 0);
        ASSERT_TRUE(sys::mkfs(loop, "ext2", ec)) << ec.message();
        const std::string layer = m_root + "/dev-layer";
        ASSERT_EQ(::mkdir(layer.c_str(), 0755), 0);
        ASSERT_TRUE(m_sandbox.mount_tmpfs(layer, "size=64k,mode=0755", ec)) << ec.message();
        ASSERT_EQ(::mkdir((layer + "/upper").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((layer + "/work").c_str(), 0755), 0);
        ASSERT_TRUE(m_sandbox.mount_overlay("/dev", layer + "/upper", layer + "/work", "/dev", ec)) << ec.message();
        ASSERT_EQ(::mknod(named.c_str(), S_IFBLK | 0600, node.st_rdev), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(named.c_str(), directory.c_str(), "ext2", 0, nullptr), 0) << std::strerror(errno);
        break;
    }
    }
    m_mounted = directory;
    const auto foreign = sys::find_mount(directory, ec);
    ASSERT_TRUE(foreign.has_value());
    ASSERT_EQ(foreign->source, named);

    db::UserEntry alice;
    db::DiskEntry& disk = alice.disk();
    disk.set_path(path);
    disk.set_mount_directory(directory);
    disk.set_fs("ext2");
    disk.set_status(DiskStateInfo::mounted);

    // Mount's look at what an earlier run left.
    const disk_devices::in_use found = disk_devices::find_in_use(directory, path, image, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(found.loops, std::vector<std::string>{loop});
    EXPECT_FALSE(found.own_stack());

    // The start-up and the shutdown leave it alone.
    ec.clear();
    EXPECT_EQ(disk_reconcile::adopt(alice, ec), disk_reconcile::found::left);
    EXPECT_FALSE(disk.state().is_mounted());
    EXPECT_EQ(disk_reconcile::release(alice, ec), disk_reconcile::found::left);

    // The disk as a run that took the mount for its own would have kept it:
    // whatever releases it now finds another file system on the directory,
    // with nobody on it and with a process of its owner's inside.
    disk.state().set_krtcc_device_name(named);
    disk.state().set_loop_device_name(loop);
    disk.state().set_mount(true);
    const auto untouched = [&] {
        EXPECT_TRUE(disk.state().is_mounted());
        EXPECT_EQ(disk.state().get_krtcc_device_name(), named);
        EXPECT_EQ(disk.state().get_loop_device_name(), loop);
        std::error_code read;
        const auto now = sys::find_mount(directory, read);
        EXPECT_TRUE(now.has_value() && now->id == foreign->id) << "the foreign mount was taken away";
        EXPECT_TRUE(control_stand_in::requests().empty()) << "the driver was asked to remove a device";
        EXPECT_EQ(holding(image), std::vector<std::string>{loop});
    };
    std::error_code closed;
    try_force_unmount_user_disk(alice, closed);
    EXPECT_TRUE(closed) << "a Close answered no error";
    untouched();

    start_user_inside(directory);
    ec.clear();
    // The process inside runs as the owner the call names: only the check
    // of the mount's numbers stands between it and a kill.
    EXPECT_FALSE(sys::force_unmount(named, directory, ::getuid(), ec));
    EXPECT_TRUE(ec) << "a ForceUnmount answered no error";
    closed.clear();
    try_force_unmount_user_disk(alice, closed);
    EXPECT_TRUE(closed) << "a Close answered no error";
    EXPECT_TRUE(child_alive()) << "the process on the foreign mount was killed";
    untouched();

    ::kill(m_child, SIGKILL);
    ::waitpid(m_child, nullptr, 0);
    m_child = -1;
    ::umount2(directory.c_str(), MNT_DETACH);
    m_mounted.clear();
    sys::LoopDevice device;
    ASSERT_TRUE(device.restore(loop, ec) && device.drop(ec)) << ec.message();
}

INSTANTIATE_TEST_SUITE_P(OverTheUsersDirectory, ForeignMounts,
                         ::testing::Values(impostor::named_tmpfs, impostor::bind_of_named_tmpfs,
                                           impostor::image_loop_named),
                         impostor_name);

}  // namespace
