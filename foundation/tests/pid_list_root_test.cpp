// os::get_pid_list against a real loop-mounted ext4 image, inside a private
// mount namespace so nothing of the machine's own mounts is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/fio.h"
#include "foundation/mount_devices.h"
#include "foundation/os.h"
#include "foundation/spawner.h"
#include "testsupport/mount_sandbox.h"
#include "testsupport/waiting_child.h"

namespace {

// Everything the case sets up, torn down in reverse order on every path.
// Should the process die instead, the namespace takes the mounts with it
// and the loop device clears itself (autoclear) once they are gone.
class LoopMountedImage {
public:
    ~LoopMountedImage()
    {
        for (pid_t pid : m_children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!m_mount_dir.empty()) {
            ::umount2(m_mount_dir.c_str(), MNT_DETACH);
        }
        if (m_loop_fd >= 0) {
            ::ioctl(m_loop_fd, LOOP_CLR_FD, 0);
            ::close(m_loop_fd);
        }
        m_sandbox.unmount_all();
        if (!m_root.empty()) {
            ::rmdir(m_root.c_str());
        }
    }

    // A tmpfs root of our own in a private mount namespace.
    void make_root()
    {
        std::error_code ec;
        ASSERT_TRUE(m_sandbox.enter(ec)) << ec.message();
        char templ[] = "/tmp/nrv-pidlist-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        m_root = templ;
        ASSERT_TRUE(m_sandbox.mount_tmpfs(m_root, "size=64m,mode=0755", ec)) << ec.message();
    }

    // Sparse: the tmpfs holds only what mkfs writes.
    void make_image(const std::string& image, const std::string& type = "ext4", off_t size = 16 << 20)
    {
        const int fd = ::open(image.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const int sized = ::ftruncate(fd, size);
        ::close(fd);
        ASSERT_EQ(sized, 0) << std::strerror(errno);
        GError* error = nullptr;
        Spawner mkfs("/sbin/mkfs." + type);
        const char* force = type == "btrfs" ? "-f" : "-F";
        mkfs.argv({"-q", force, image.c_str()}).setflags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
        ASSERT_TRUE(mkfs.spawn_sync(&error)) << (error ? error->message : "");
        ASSERT_EQ(mkfs.get_exit_status(), std::make_pair(Spawner::SignalType::exited, 0));
    }

    // Attaches image to a free loop device; another engineer's test may
    // take the same free device first, so a busy one is retried.
    void attach(const std::string& image)
    {
        int image_fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(image_fd, 0);
        int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        ASSERT_GE(control, 0) << std::strerror(errno);
        for (int attempt = 0; attempt < 20 && m_loop_fd < 0; ++attempt) {
            int n = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (n < 0) {
                break;
            }
            const std::string node = "/dev/loop" + std::to_string(n);
            int fd = -1;
            for (int wait = 0; wait < 50 && fd < 0; ++wait) {  // devtmpfs may lag
                fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0)
                    ::usleep(10000);
            }
            if (fd < 0) {
                continue;
            }
            loop_config config{};
            config.fd = static_cast<uint32_t>(image_fd);
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
                m_loop_fd = fd;
                m_device = node;
            } else {
                ::close(fd);
            }
        }
        ::close(control);
        ::close(image_fd);
        ASSERT_GE(m_loop_fd, 0) << "no free loop device";
    }

    void mount_on(const std::string& dir, const std::string& type = "ext4")
    {
        ASSERT_EQ(::mount(m_device.c_str(), dir.c_str(), type.c_str(), 0, nullptr), 0) << std::strerror(errno);
        m_mount_dir = dir;
    }

    // A child that does setup() and then waits to be killed.
    template <typename Setup>
    pid_t start_child(Setup setup)
    {
        return nrvtest::start_waiting_child(setup, m_children);
    }

    const std::string& root() const { return m_root; }
    const std::string& device() const { return m_device; }

private:
    nrvtest::mount_sandbox m_sandbox;
    std::string m_root;
    std::string m_device;
    std::string m_mount_dir;
    int m_loop_fd = -1;
    std::vector<pid_t> m_children;
};

bool listed(const std::vector<int32_t>& pids, pid_t pid)
{
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// A process for each way of using a mounted disk, and its neighbour, who
// sits in a directory whose name only begins like the mount's.
struct disk_users {
    pid_t holder = -1;     // a descriptor open on held
    pid_t resident = -1;   // its working directory inside
    pid_t mapper = -1;     // a mapping of mapped, and nothing else
    pid_t neighbour = -1;  // its working directory the sibling
};

void start_users(LoopMountedImage& disk, const std::string& held, const std::string& inside, const std::string& mapped,
                 const std::string& sibling, disk_users& users)
{
    users.holder = disk.start_child([&] { return ::open(held.c_str(), O_RDONLY) >= 0 && ::chdir("/") == 0; });
    users.resident = disk.start_child([&] { return ::chdir(inside.c_str()) == 0; });
    users.neighbour = disk.start_child([&] { return ::chdir(sibling.c_str()) == 0; });
    users.mapper = disk.start_child([&] {
        int fd = ::open(mapped.c_str(), O_RDONLY);
        if (fd < 0)
            return false;
        void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        return map != MAP_FAILED && ::chdir("/") == 0;
    });
    ASSERT_GT(users.holder, 0);
    ASSERT_GT(users.resident, 0);
    ASSERT_GT(users.neighbour, 0);
    ASSERT_GT(users.mapper, 0);
}

void expect_found(const std::vector<int32_t>& pids, const disk_users& users)
{
    EXPECT_TRUE(listed(pids, users.holder)) << "open descriptor";
    EXPECT_TRUE(listed(pids, users.resident)) << "working directory inside";
    EXPECT_TRUE(listed(pids, users.mapper)) << "mapping only";
    EXPECT_FALSE(listed(pids, users.neighbour)) << "sibling directory with a common prefix";
}

TEST(PidList, FindsTheUsersOfALoopMountedImage)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for loop devices and mounts";
    }
    LoopMountedImage disk;
    ASSERT_NO_FATAL_FAILURE(disk.make_root());
    // A space in the path makes the mount tables escape it as \040.
    const std::string base = disk.root() + "/nrv disks";
    const std::string mount_dir = base + "/user1";
    const std::string sibling = base + "/user12";
    for (const std::string& dir : {base, mount_dir, sibling}) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    }
    const std::string image = disk.root() + "/user1.img";
    ASSERT_NO_FATAL_FAILURE(disk.make_image(image));
    ASSERT_NO_FATAL_FAILURE(disk.attach(image));
    ASSERT_NO_FATAL_FAILURE(disk.mount_on(mount_dir));

    std::error_code ec;
    ASSERT_EQ(::mkdir((mount_dir + "/docs").c_str(), 0755), 0);
    ASSERT_TRUE(fio::write(mount_dir + "/docs/held", std::string("open"), 0600, ec));
    ASSERT_TRUE(fio::write(mount_dir + "/mapped", std::string(4096, 'm'), 0600, ec));
    const std::string held = mount_dir + "/docs/held";
    const std::string mapped = mount_dir + "/mapped";
    const std::string inside = mount_dir + "/docs";

    disk_users users;
    ASSERT_NO_FATAL_FAILURE(start_users(disk, held, inside, mapped, sibling, users));

    const std::vector<int32_t> pids = os::get_pid_list(disk.device(), ec);
    ASSERT_FALSE(ec) << ec.message();
    expect_found(pids, users);
    EXPECT_FALSE(listed(pids, ::getpid()));
    EXPECT_EQ(std::count(pids.begin(), pids.end(), users.holder), 1);

    // The same device named without "/dev/" is the same device: its mount
    // is found by its numbers, whatever its source reads.
    std::error_code by_name;
    const std::string bare = disk.device().substr(5);
    const std::vector<int32_t> again = os::get_pid_list(bare, by_name);
    EXPECT_FALSE(by_name);
    EXPECT_TRUE(listed(again, users.holder));
    EXPECT_TRUE(listed(again, users.resident));
}

// A btrfs file system gives its mount numbers of its own, not its device's:
// its users are found all the same, on the mount the kernel lists the
// device under (a mapped file shows the mount's numbers).
TEST(PidList, FindsTheUsersOfALoopMountedBtrfs)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for loop devices and mounts";
    }
    if (::access("/sbin/mkfs.btrfs", X_OK) != 0) {
        GTEST_SKIP() << "needs mkfs.btrfs (scripts/install-deps.sh)";
    }
    LoopMountedImage disk;
    ASSERT_NO_FATAL_FAILURE(disk.make_root());
    const std::string mount_dir = disk.root() + "/user1";
    const std::string sibling = disk.root() + "/user12";
    for (const std::string& dir : {mount_dir, sibling}) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    }
    // btrfs asks for some 110 MiB; the image stays sparse.
    const std::string image = disk.root() + "/user1.img";
    ASSERT_NO_FATAL_FAILURE(disk.make_image(image, "btrfs", off_t{160} << 20));
    ASSERT_NO_FATAL_FAILURE(disk.attach(image));
    ASSERT_NO_FATAL_FAILURE(disk.mount_on(mount_dir, "btrfs"));

    std::error_code ec;
    const std::string held = mount_dir + "/held";
    const std::string mapped = mount_dir + "/mapped";
    ASSERT_TRUE(fio::write(held, std::string("open"), 0600, ec));
    ASSERT_TRUE(fio::write(mapped, std::string(4096, 'm'), 0600, ec));
    disk_users users;
    ASSERT_NO_FATAL_FAILURE(start_users(disk, held, mount_dir, mapped, sibling, users));

    const std::vector<int32_t> pids = os::get_pid_list(disk.device(), ec);
    ASSERT_FALSE(ec) << ec.message();
    expect_found(pids, users);
}

// A mount's source is whatever its mounter wrote: a tmpfs mounted first,
// under the device's own name, is no mount of the device, and a process
// working in it no user. The device's users are found on its real mount,
// by its numbers, whether their working directory or their root lies there.
TEST(PidList, FindsTheMountByTheDevicesNumbersNotByItsSource)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for loop devices and mounts";
    }
    LoopMountedImage disk;
    ASSERT_NO_FATAL_FAILURE(disk.make_root());
    const std::string image = disk.root() + "/user1.img";
    ASSERT_NO_FATAL_FAILURE(disk.make_image(image));
    ASSERT_NO_FATAL_FAILURE(disk.attach(image));
    const std::string decoy = disk.root() + "/decoy";
    const std::string mount_dir = disk.root() + "/user1";
    for (const std::string& dir : {decoy, mount_dir}) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    }
    ASSERT_EQ(::mount(disk.device().c_str(), decoy.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(disk.mount_on(mount_dir));

    const pid_t in_decoy = disk.start_child([&] { return ::chdir(decoy.c_str()) == 0; });
    const pid_t resident = disk.start_child([&] { return ::chdir(mount_dir.c_str()) == 0; });
    const pid_t rooted = disk.start_child([&] { return ::chroot(mount_dir.c_str()) == 0 && ::chdir("/") == 0; });
    ASSERT_GT(in_decoy, 0);
    ASSERT_GT(resident, 0);
    ASSERT_GT(rooted, 0);

    std::error_code ec;
    const std::vector<int32_t> pids = os::get_pid_list(disk.device(), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(listed(pids, in_decoy)) << "working in a tmpfs that bears the device's name";
    EXPECT_TRUE(listed(pids, resident)) << "working directory on the device";
    EXPECT_TRUE(listed(pids, rooted)) << "root directory on the device";
    ::umount2(decoy.c_str(), MNT_DETACH);
}

// The proof that a btrfs file system lies on a device, from its own ioctls:
// a file system of one device lies on that device and on no other; one of
// two devices lies on neither alone; and the proof is of the mount of the
// id asked about.
TEST(MountDevices, ABtrfsLiesOnItsOneDeviceAlone)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for loop devices and mounts";
    }
    if (::access("/sbin/mkfs.btrfs", X_OK) != 0) {
        GTEST_SKIP() << "needs mkfs.btrfs (scripts/install-deps.sh)";
    }
    LoopMountedImage disk;
    ASSERT_NO_FATAL_FAILURE(disk.make_root());
    const std::string one = disk.root() + "/one";
    const std::string both = disk.root() + "/both";
    for (const std::string& dir : {one, both}) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    }
    // btrfs asks for some 110 MiB a device; the images stay sparse.
    const std::string image = disk.root() + "/one.img";
    ASSERT_NO_FATAL_FAILURE(disk.make_image(image, "btrfs", off_t{160} << 20));
    ASSERT_NO_FATAL_FAILURE(disk.attach(image));
    ASSERT_NO_FATAL_FAILURE(disk.mount_on(one, "btrfs"));
    LoopMountedImage first;
    LoopMountedImage second;
    for (const std::string name : {"first", "second"}) {
        const int fd =
            ::open((disk.root() + "/" + name + ".img").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::ftruncate(fd, off_t{160} << 20), 0);
        ::close(fd);
    }
    ASSERT_NO_FATAL_FAILURE(first.attach(disk.root() + "/first.img"));
    ASSERT_NO_FATAL_FAILURE(second.attach(disk.root() + "/second.img"));
    GError* error = nullptr;
    Spawner mkfs("/sbin/mkfs.btrfs");
    mkfs.argv({"-q", "-f", "-d", "single", "-m", "single", first.device().c_str(), second.device().c_str()})
        .setflags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    ASSERT_TRUE(mkfs.spawn_sync(&error)) << (error ? error->message : "");
    ASSERT_EQ(mkfs.get_exit_status(), std::make_pair(Spawner::SignalType::exited, 0));
    const std::string devices = "device=" + second.device();
    ASSERT_EQ(::mount(first.device().c_str(), both.c_str(), "btrfs", 0, devices.c_str()), 0) << std::strerror(errno);

    const auto numbers_of = [](const std::string& node) {
        struct stat st {};
        EXPECT_EQ(::stat(node.c_str(), &st), 0) << node << ": " << std::strerror(errno);
        return st.st_rdev;
    };
    const auto mount_id = [](const std::string& dir) {
        struct statx st {};
        EXPECT_EQ(::statx(AT_FDCWD, dir.c_str(), 0, STATX_MNT_ID, &st), 0) << std::strerror(errno);
        return static_cast<int>(st.stx_mnt_id);
    };
    const int root_one = ::open(one.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int root_both = ::open(both.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_one, 0) << std::strerror(errno);
    ASSERT_GE(root_both, 0) << std::strerror(errno);
    EXPECT_TRUE(mount_devices::root_is_on(root_one, numbers_of(disk.device())));
    EXPECT_TRUE(mount_devices::is_btrfs_on(mount_id(one), one, numbers_of(disk.device())));
    EXPECT_FALSE(mount_devices::is_btrfs_on(mount_id(both), one, numbers_of(disk.device())))
        << "the mount of another id";
    for (const std::string& other : {first.device(), second.device()}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(mount_devices::root_is_on(root_one, numbers_of(other)));
        EXPECT_FALSE(mount_devices::root_is_on(root_both, numbers_of(other)));
        EXPECT_FALSE(mount_devices::is_btrfs_on(mount_id(both), both, numbers_of(other)));
    }
    ::close(root_one);
    ::close(root_both);
    ::umount2(both.c_str(), MNT_DETACH);
}

}  // namespace
