// The daemon's device layer against the real kernel: loop devices from
// "/dev/loop-control", ext4 images made by the real mkfs, mounts through the
// kernel's mount API, and the forced unmount ending real processes. Everything happens
// in a private mount namespace on a tmpfs of its own; every image's loop
// devices are detached again, whatever the case did.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/nrvpath.h"
#include "foundation/os.h"
#include "foundation/spawner.h"
#include "loop_device.h"
#include "mount_ops.h"
#include "mount_table.h"
#include "testsupport/eventually.h"
#include "testsupport/mount_sandbox.h"

namespace {

// The cases' processes run as root, here the owner of every disk; whom a
// forced unmount spares is forced_unmount_root_test's.
constexpr uid_t owner = 0;

struct inode_id {
    dev_t device = 0;
    ino_t inode = 0;
};

inode_id identify(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
}

// No loop device holds the inode any more, once the handle that detached it
// is gone: a detach that finds the device open elsewhere (a concurrent scan
// of the loop devices opens each one) completes at the last close.
bool detached(const inode_id& id)
{
    return nrvtest::eventually([&] {
        std::error_code ec;
        const bool none = sys::find_loop_devices_backed_by(id.device, id.inode, ec).empty();
        EXPECT_FALSE(ec) << ec.message();
        return none;
    });
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, separator)) {
        pieces.push_back(piece);
    }
    return pieces;
}

bool entries_other_than_dots(const std::string& dir)
{
    for (const std::string& name : os::ls(dir)) {
        if (name != "." && name != "..") {
            return true;
        }
    }
    return false;
}

class DeviceLayer : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for loop devices and mounts";
        }
        std::error_code ec;
        ASSERT_TRUE(m_sandbox.enter(ec)) << ec.message();
        char templ[] = "/tmp/nrv-devices-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        m_root = templ;
        ASSERT_TRUE(m_sandbox.mount_tmpfs(m_root, "size=96m,mode=0755", ec)) << ec.message();
    }

    void TearDown() override
    {
        for (pid_t pid : m_children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (auto it = m_mounts.rbegin(); it != m_mounts.rend(); ++it) {
            ::umount2(it->c_str(), MNT_DETACH);
        }
        // Only devices that still hold one of this case's images are
        // detached: a number this case used may by now serve another test.
        // A detach waits for the last close of a concurrent scan.
        for (const inode_id& image : m_images) {
            std::vector<std::string> left;
            nrvtest::eventually([&] {
                std::error_code ec;
                left = sys::find_loop_devices_backed_by(image.device, image.inode, ec);
                return left.empty();
            });
            for (const std::string& node : left) {
                sys::LoopDevice device;
                std::error_code ignored;
                if (device.restore(node, ignored)) {
                    device.drop(ignored);
                }
                ADD_FAILURE() << node << " was left holding an image of the case";
            }
        }
        m_sandbox.unmount_all();
        if (!m_root.empty()) {
            ::rmdir(m_root.c_str());
        }
    }

    std::string make_image(const std::string& name, off_t size)
    {
        const std::string path = m_root + "/" + name;
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        m_images.push_back(identify(path));
        return path;
    }

    std::string make_ext4(const std::string& name)
    {
        const std::string path = make_image(name, 16 << 20);
        Spawner mkfs("/sbin/mkfs.ext4");
        mkfs.argv({"-q", "-F", path.c_str()}).setflags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
        GError* error = nullptr;
        EXPECT_TRUE(mkfs.spawn_sync(&error));
        if (error != nullptr) {
            g_error_free(error);
        }
        EXPECT_EQ(mkfs.get_exit_status(), std::make_pair(Spawner::SignalType::exited, 0));
        return path;
    }

    sys::LoopDevice attach(const std::string& image, std::error_code& ec)
    {
        return sys::LoopDevice::attach_free(image, ec);
    }

    std::string make_dir(const std::string& name)
    {
        const std::string path = m_root + "/" + name;
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        return path;
    }

    // An ext4 image attached and mounted on <root>/<dir> through sys::mount.
    std::string mount_disk(const std::string& dir, sys::LoopDevice& device)
    {
        const std::string image = make_ext4(dir + ".img");
        std::error_code ec;
        device = attach(image, ec);
        EXPECT_FALSE(ec) << ec.message();
        const std::string target = m_root + "/" + dir;
        if (!os::exists(target)) {
            make_dir(dir);
        }
        EXPECT_EQ(sys::mount(device.get_device_name(), target, "ext4"), 0);
        m_mounts.push_back(target);
        return target;
    }

    // A child that runs setup() and then waits to be killed; -1 when setup
    // failed.
    template <typename Setup>
    pid_t start_child(Setup setup)
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            return -1;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            const char ok = setup() ? 1 : 0;
            if (::write(ready[1], &ok, 1) != 1) {
                ::_exit(1);
            }
            ::close(ready[1]);
            while (true) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char ok = 0;
        const bool started = pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
        if (pid > 0) {
            m_children.push_back(pid);
        }
        return started ? pid : -1;
    }

    // The status a reaped child ended with: 128 + signal, or its exit code.
    int reap(pid_t pid)
    {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        std::erase(m_children, pid);
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }

    // reap(), or -1 when the child is still there after a minute: a child
    // that nothing killed fails the case instead of hanging it (teardown
    // ends it).
    int reap_within_a_minute(pid_t pid)
    {
        for (int i = 0; i < 6000; ++i) {
            int status = 0;
            const pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got != 0) {
                if (got != pid)
                    return -1;
                std::erase(m_children, pid);
                return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            }
            ::usleep(10000);
        }
        return -1;
    }

    nrvtest::mount_sandbox m_sandbox;
    std::string m_root;
    std::vector<inode_id> m_images;
    std::vector<std::string> m_mounts;
    std::vector<pid_t> m_children;
};

// The mountinfo line of the mount on top at target.
std::string mounted_line(const std::string& target)
{
    std::string found;
    for (const std::string& line : split(read_file("/proc/self/mountinfo"), '\n')) {
        const std::vector<std::string> fields = split(line, ' ');
        if (fields.size() > 4 && fields[4] == target) {
            found = line;
        }
    }
    return found;
}

uint64_t device_size(const std::string& node)
{
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t size = 0;
    if (fd >= 0) {
        ::ioctl(fd, BLKGETSIZE64, &size);
        ::close(fd);
    }
    return size;
}

TEST_F(DeviceLayer, AttachesAndDetachesARealImage)
{
    const std::string image = make_image("disk.img", 1 << 20);
    const inode_id id = identify(image);
    std::error_code ec;
    sys::LoopDevice device = attach(image, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(device.used());
    EXPECT_EQ(device.get_device_name(), "/dev/loop" + std::to_string(device.get_number()));
    EXPECT_EQ(device.get_backing_file(), image);
    EXPECT_FALSE(device.is_read_only());
    EXPECT_EQ(device_size(device.get_device_name()), 1u << 20);

    EXPECT_TRUE(device.holds(id.device, id.inode, ec));
    EXPECT_FALSE(device.holds(id.device, id.inode + 1, ec));
    EXPECT_EQ(sys::find_loop_devices_backed_by(id.device, id.inode, ec),
              std::vector<std::string>{device.get_device_name()});
    EXPECT_FALSE(ec) << ec.message();

    ASSERT_TRUE(device.drop(ec)) << ec.message();
    EXPECT_EQ(device.get_backing_file(), "");
    EXPECT_TRUE(device.used());
    device = sys::LoopDevice();
    EXPECT_TRUE(detached(id));
}

TEST_F(DeviceLayer, AttachesAnImageOnAReadOnlyMountReadOnly)
{
    const std::string image = make_image("disk.img", 1 << 20);
    const std::string view = make_dir("read-only");
    std::error_code ec;
    ASSERT_TRUE(m_sandbox.bind(m_root, view, true, ec)) << ec.message();
    sys::LoopDevice device = attach(view + "/disk.img", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(device.is_read_only());
    EXPECT_EQ(read_file("/sys/block/loop" + std::to_string(device.get_number()) + "/ro"), "1\n");
    ASSERT_TRUE(device.drop(ec)) << ec.message();
}

TEST_F(DeviceLayer, AttachesAnImageOfOddSizeRoundedDownToSectors)
{
    const std::string image = make_image("odd.img", 1000000);
    std::error_code ec;
    sys::LoopDevice device = attach(image, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(device_size(device.get_device_name()), 999936u);
    ASSERT_TRUE(device.drop(ec)) << ec.message();
}

// An image shorter than one sector gives a device of no size: set-up must
// say why it failed, or its caller has no error to answer with.
TEST_F(DeviceLayer, AnImageShorterThanASectorIsRefusedWithEinval)
{
    for (const off_t size : {off_t{1}, off_t{511}}) {
        SCOPED_TRACE(size);
        const std::string image = make_image("short-" + std::to_string(size) + ".img", size);
        std::error_code ec;
        sys::LoopDevice device = attach(image, ec);
        EXPECT_EQ(ec, std::error_code(EINVAL, std::system_category()));
        EXPECT_EQ(device.get_backing_file(), "");
        device = sys::LoopDevice();
        EXPECT_TRUE(detached(identify(image)));
    }
    const std::string sector = make_image("sector.img", 512);
    std::error_code ec;
    sys::LoopDevice device = attach(sector, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(device_size(device.get_device_name()), 512u);
    ASSERT_TRUE(device.drop(ec)) << ec.message();
}

// What unmounting does with the node name a mounted disk kept.
TEST_F(DeviceLayer, RestoresAnAttachedDeviceFromItsNodeAndDetachesIt)
{
    const std::string image = make_image("disk.img", 1 << 20);
    const inode_id id = identify(image);
    std::error_code ec;
    std::string node;
    {
        sys::LoopDevice attached = attach(image, ec);
        ASSERT_FALSE(ec) << ec.message();
        node = attached.get_device_name();
    }
    sys::LoopDevice restored;
    ASSERT_TRUE(restored.restore(node, ec)) << ec.message();
    EXPECT_EQ(restored.get_device_name(), node);
    EXPECT_TRUE(restored.holds(id.device, id.inode, ec));
    ASSERT_TRUE(restored.drop(ec)) << ec.message();

    // A used handle takes no other node.
    EXPECT_FALSE(restored.restore(node, ec));
    EXPECT_EQ(ec, sys::LoopError::device_busy);
    restored = sys::LoopDevice();
    EXPECT_TRUE(detached(id));
}

// An ioctl that refuses LOOP_SET_STATUS64 and counts the detaches.
struct failing_status {
    static inline sys::loop_detail::ops real{};
    static inline int clears = 0;
    static int ioctl(int fd, unsigned long request, unsigned long arg)
    {
        if (request == LOOP_SET_STATUS64) {
            errno = EINVAL;
            return -1;
        }
        clears += request == LOOP_CLR_FD ? 1 : 0;
        return real.ioctl(fd, request, arg);
    }
};

// LOOP_SET_STATUS64 refused after LOOP_SET_FD succeeded: the device must not
// stay attached to the image.
TEST_F(DeviceLayer, AFailureAfterAttachingDetachesAgain)
{
    failing_status::real = sys::loop_detail::default_ops();
    const sys::loop_detail::ops previous =
        sys::loop_detail::set_ops({failing_status::ioctl, failing_status::real.pause});

    const std::string image = make_image("disk.img", 1 << 20);
    const inode_id id = identify(image);
    std::error_code ec;
    sys::LoopDevice device = attach(image, ec);
    sys::loop_detail::set_ops(previous);

    EXPECT_EQ(ec, std::error_code(EINVAL, std::system_category()));
    EXPECT_EQ(failing_status::clears, 1);
    EXPECT_EQ(device.get_backing_file(), "");
    device = sys::LoopDevice();
    EXPECT_TRUE(detached(id));
}

TEST_F(DeviceLayer, AMountOfTheWrongTypeFailsAndLeavesTheDirectoryEmpty)
{
    const std::string image = make_ext4("disk.img");
    const std::string target = make_dir("user1");
    std::error_code ec;
    sys::LoopDevice device = attach(image, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const char* type : {"vfat", "no-such-type"}) {
        EXPECT_GT(sys::mount(device.get_device_name(), target, type), 0) << type;
        EXPECT_FALSE(sys::is_mount_point(target, ec)) << type;
        EXPECT_FALSE(entries_other_than_dots(target)) << type;
    }
    ASSERT_TRUE(device.drop(ec)) << ec.message();
}

TEST_F(DeviceLayer, MountsNosuidNodevAndUnmounts)
{
    sys::LoopDevice device;
    const std::string target = mount_disk("user1", device);
    std::error_code ec;
    const auto mounted = sys::find_mount(target, ec);
    ASSERT_TRUE(mounted.has_value()) << ec.message();
    EXPECT_EQ(mounted->source, device.get_device_name());
    EXPECT_EQ(mounted->fstype, "ext4");
    const std::vector<std::string> options = split(mounted->options, ',');
    for (const char* option : {"rw", "nosuid", "nodev"}) {
        EXPECT_NE(std::find(options.begin(), options.end(), option), options.end()) << mounted->options;
    }
    // dirsync is the file system's, not the mount's: it stands in the
    // super-block options at the end of the line.
    const std::string line = mounted_line(target);
    EXPECT_NE(line.find(",dirsync"), std::string::npos) << line;

    EXPECT_EQ(sys::unmount(target), 0);
    EXPECT_FALSE(sys::is_mount_point(target, ec));
    ASSERT_TRUE(device.drop(ec)) << ec.message();
}

// An ext2/3/4 disk goes read-only on an error in its metadata, whatever its
// super-block says: one set to panic would take the whole machine down on
// a fault in bytes its user may have had a hand in.
TEST_F(DeviceLayer, AnExtDiskSetToPanicOnErrorsIsMountedToGoReadOnly)
{
    for (const std::string type : {"ext2", "ext3", "ext4"}) {
        SCOPED_TRACE(type);
        const std::string image = make_image(type + ".img", 16 << 20);
        for (const std::vector<std::string>& step : {std::vector<std::string>{"/sbin/mkfs." + type, "-q", "-F", image},
                                                     std::vector<std::string>{"/sbin/tune2fs", "-e", "panic", image}}) {
            Spawner program(step.front());
            std::vector<const char*> argv;
            for (std::size_t i = 1; i < step.size(); ++i)
                argv.push_back(step[i].c_str());
            program.argv(argv).setflags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
            GError* error = nullptr;
            EXPECT_TRUE(program.spawn_sync(&error)) << step.front();
            if (error != nullptr)
                g_error_free(error);
            ASSERT_EQ(program.get_exit_status(), std::make_pair(Spawner::SignalType::exited, 0)) << step.front();
        }
        std::error_code ec;
        sys::LoopDevice device = attach(image, ec);
        ASSERT_FALSE(ec) << ec.message();
        const std::string target = make_dir(type);
        ASSERT_EQ(sys::mount(device.get_device_name(), target, type), 0);
        m_mounts.push_back(target);
        const std::string line = mounted_line(target);
        EXPECT_NE(line.find(",errors=remount-ro"), std::string::npos) << line;
        EXPECT_EQ(sys::unmount(target), 0);
        ASSERT_TRUE(device.drop(ec)) << ec.message();
    }
}

TEST_F(DeviceLayer, ABusyUnmountMakesItsMountReadOnlyAndAnswersEbusy)
{
    sys::LoopDevice device;
    const std::string target = mount_disk("user1", device);
    const pid_t resident = start_child([&] { return ::chdir(target.c_str()) == 0; });
    ASSERT_GT(resident, 0);

    EXPECT_EQ(sys::unmount(target), EBUSY);
    std::error_code ec;
    EXPECT_TRUE(sys::is_mount_point(target, ec));
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(target.c_str(), &fs), 0);
    EXPECT_NE(fs.f_flag & ST_RDONLY, 0u);
    // Read-only, and still nosuid and nodev: the user's own file system
    // must not gain working set-uid programs on the way out.
    const auto mounted = sys::find_mount(target, ec);
    ASSERT_TRUE(mounted.has_value());
    const std::vector<std::string> options = split(mounted->options, ',');
    for (const char* option : {"ro", "nosuid", "nodev"}) {
        EXPECT_NE(std::find(options.begin(), options.end(), option), options.end()) << mounted->options;
    }
    // That mount alone: its file system stays writable for any other mount
    // of it (a copy elsewhere, the owner's next mount).
    const std::vector<std::string> fields = split(mounted_line(target), ' ');
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(split(fields.back(), ',').front(), "rw") << mounted_line(target);

    ::kill(resident, SIGKILL);
    reap(resident);
    EXPECT_EQ(sys::unmount(target), 0);
    ASSERT_TRUE(device.drop(ec)) << ec.message();
}

TEST_F(DeviceLayer, AForcedUnmountEndsEveryUserAndUnmounts)
{
    sys::LoopDevice device;
    const std::string target = mount_disk("user1", device);
    const std::string held = target + "/held";
    std::ofstream(held) << "open";

    // A shell that ignores SIGTERM, working inside the disk.
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    const pid_t shell = ::fork();
    if (shell == 0) {
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        if (::chdir(target.c_str()) != 0) {
            ::_exit(1);
        }
        ::execl("/bin/sh", "sh", "-c", "trap '' TERM; echo ready; read line; read line", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    m_children.push_back(shell);
    ::close(input[0]);
    ::close(output[1]);
    char ready[6] = {};
    ASSERT_EQ(::read(output[0], ready, 6), 6);
    const pid_t holder = start_child([&] { return ::open(held.c_str(), O_RDONLY) >= 0 && ::chdir("/") == 0; });
    ASSERT_GT(holder, 0);

    std::error_code ec;
    EXPECT_TRUE(sys::force_unmount(device.get_device_name(), target, owner, ec));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(sys::is_mount_point(target, ec));
    EXPECT_EQ(reap(shell), 128 + SIGKILL);
    const int holder_end = reap(holder);
    EXPECT_TRUE(holder_end == 128 + SIGTERM || holder_end == 128 + SIGKILL) << holder_end;
    ::close(input[1]);
    ::close(output[0]);
    ASSERT_TRUE(device.drop(ec)) << ec.message();
}

// A process that keeps starting children inside the disk while it is being
// killed: a child started after the list was taken is no less a user of the
// disk, and the unmount must not find it there.
TEST_F(DeviceLayer, AForcedUnmountTakesChildrenStartedWhileItKills)
{
    sys::LoopDevice device;
    const std::string target = mount_disk("user1", device);
    std::error_code ec;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // It says when SIGTERM is ignored: a SIGTERM before that would end
        // it, and the kill rounds would have nothing to take.
        int output[2];
        ASSERT_EQ(::pipe(output), 0);
        const pid_t forker = ::fork();
        if (forker == 0) {
            ::close(output[0]);
            if (::chdir(target.c_str()) != 0 || ::dup2(output[1], 1) != 1)
                ::_exit(1);
            ::execl("/bin/sh", "sh", "-c", "trap '' TERM; echo ready; while :; do /bin/sleep 0.001; done",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        m_children.push_back(forker);
        ::close(output[1]);
        char ready[6] = {};
        const bool said = ::read(output[0], ready, sizeof(ready)) == 6;
        ::close(output[0]);
        ASSERT_TRUE(said);
        EXPECT_TRUE(sys::force_unmount(device.get_device_name(), target, owner, ec)) << ec.message();
        const int end = reap_within_a_minute(forker);
        EXPECT_EQ(end, 128 + SIGKILL);
        if (end < 0)
            break;
        if (sys::is_mount_point(target, ec)) {
            ADD_FAILURE() << "still mounted";
            break;
        }
        ASSERT_EQ(sys::mount(device.get_device_name(), target, "ext4"), 0);
    }
    EXPECT_EQ(sys::unmount(target), 0);
    ASSERT_TRUE(device.drop(ec)) << ec.message();
}

// "/nrv/user12" is not inside "/nrv/user1": its process is no user of the
// disk and must survive, and with no user at all nothing is signalled.
TEST_F(DeviceLayer, AForcedUnmountSparesProcessesOutsideTheDisk)
{
    sys::LoopDevice device;
    const std::string target = mount_disk("user1", device);
    const std::string sibling = make_dir("user12");
    const pid_t neighbour = start_child([&] { return ::chdir(sibling.c_str()) == 0; });
    ASSERT_GT(neighbour, 0);

    std::error_code ec;
    EXPECT_TRUE(sys::force_unmount(device.get_device_name(), target, owner, ec));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(sys::is_mount_point(target, ec));
    EXPECT_EQ(::waitpid(neighbour, nullptr, WNOHANG), 0);
    ASSERT_TRUE(device.drop(ec)) << ec.message();
}

// mkfs runs exactly "/sbin/mkfs.<type>", here programs of the test in a
// "/sbin" of the namespace's own.
TEST_F(DeviceLayer, MkfsRunsTheTypesProgramWithAFixedEnvironment)
{
    std::error_code ec;
    ASSERT_TRUE(m_sandbox.mount_tmpfs("/sbin", "mode=0755", ec)) << ec.message();
    const std::pair<const char*, const char*> programs[] = {
        {"rec", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > /sbin/args\n/bin/cat /proc/$$/environ > /sbin/environ\n"},
        {"one", "#!/bin/sh\nexit 1\n"},
        {"sixteen", "#!/bin/sh\nexit 16\n"},
        {"killed", "#!/bin/sh\nkill -9 $$\n"},
    };
    for (const auto& [type, script] : programs) {
        const std::string path = std::string("/sbin/mkfs.") + type;
        std::ofstream(path) << script;
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    std::ofstream("/sbin/mkfs.plain") << "#!/bin/sh\n";
    ASSERT_EQ(::chmod("/sbin/mkfs.plain", 0644), 0);

    // A spawn that fails reads as the C library's reason, not as the errno
    // that shares GLib's number; a program that ran and failed is the
    // program's failure with its status, not an errno of that number (16 is
    // no busy device).
    struct mkfs_case {
        const char* type;
        bool ok;
        int value;
        const char* category;
        std::string message;
    };
    const mkfs_case cases[] = {
        {"rec", true, 0, "", ""},
        {"missing", false, ENOENT, "generic", "No such file or directory"},
        {"plain", false, EACCES, "generic", "Permission denied"},
        {"one", false, 1, "mkfs", "The file-system program ended with exit status 1"},
        {"sixteen", false, 16, "mkfs", "The file-system program ended with exit status 16"},
        {"killed", false, EIO, "generic", "Input/output error"},
    };
    for (const mkfs_case& c : cases) {
        SCOPED_TRACE(c.type);
        std::error_code result;
        EXPECT_EQ(sys::mkfs("/dev/nrv-test-device", c.type, result), c.ok);
        EXPECT_EQ(result.value(), c.value);
        if (result) {
            EXPECT_STREQ(result.category().name(), c.category);
            EXPECT_EQ(result.message(), c.message);
        }
    }
    EXPECT_EQ(split(read_file("/sbin/args"), '\n'),
              (std::vector<std::string>{"/sbin/mkfs.rec", "/dev/nrv-test-device", "-q"}));
    EXPECT_EQ(split(read_file("/sbin/environ"), '\0'),
              (std::vector<std::string>{sys::mkfs_path_env, sys::mkfs_lang_env}));
}

// A "/sbin" of the namespace's own with the mkfs of an allowed type and of
// types that are not: a file system without Unix owners through a FUSE
// helper (ntfs), one without them in the kernel (vfat), one that is not
// known to keep them, and any other name. Only the allowed type is offered,
// and Create's check takes it alone; an allowed type without its mkfs is
// not offered either.
TEST_F(DeviceLayer, OnlyAllowedTypesWithTheirMkfsAreOffered)
{
    std::error_code ec;
    ASSERT_TRUE(m_sandbox.mount_tmpfs("/sbin", "mode=0755", ec)) << ec.message();
    for (const char* type : {"ext4", "xyz", "ntfs", "vfat", "f2fs"}) {
        const std::string path = std::string("/sbin/mkfs.") + type;
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    std::vector<std::string> types = sys::get_supported_fs_list("/sbin");
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, std::vector<std::string>{"ext4"});
    EXPECT_TRUE(sys::check_support_fs("ext4", ec)) << ec.message();
    for (const char* type : {"xyz", "ntfs", "vfat", "f2fs", "btrfs", "ext"}) {
        EXPECT_FALSE(sys::check_support_fs(type, ec)) << type;
        EXPECT_FALSE(ec) << type << ": " << ec.message();
    }
}

// Each type offered here is one the kernel mounts by itself, through the
// daemon's own mount, and keeps the owner and mode given to its root: they
// read back so on the mounted file system and after it is mounted again.
TEST_F(DeviceLayer, EveryOfferedTypeMountsAndKeepsItsRootsOwnerAndMode)
{
    const std::vector<std::string> types = sys::get_supported_fs_list(nrvpath::sbin_dir);
    EXPECT_FALSE(types.empty());
    constexpr uid_t someone = 4321;
    constexpr gid_t group = 4322;
    for (const std::string& type : types) {
        SCOPED_TRACE(type);
        // Sparse, and as large as the type asks for at least.
        const off_t size = type == "xfs" ? off_t{300} << 20 : type == "btrfs" ? off_t{128} << 20 : off_t{16} << 20;
        const std::string image = make_image(type + ".img", size);
        std::error_code ec;
        sys::LoopDevice device = attach(image, ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(sys::mkfs(device.get_device_name(), type, ec)) << ec.message();
        const std::string target = make_dir(type);
        ASSERT_EQ(sys::mount(device.get_device_name(), target, type), 0);
        const std::optional<sys::mount_entry> mounted = sys::find_mount(target, ec);
        ASSERT_TRUE(mounted.has_value());
        EXPECT_EQ(mounted->fstype, type);
        ASSERT_EQ(::chown(target.c_str(), someone, group), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(target.c_str(), 0700), 0) << std::strerror(errno);
        for (const bool again : {false, true}) {
            if (again) {
                ASSERT_EQ(sys::unmount(target), 0);
                ASSERT_EQ(sys::mount(device.get_device_name(), target, type), 0);
            }
            struct stat root {};
            ASSERT_EQ(::stat(target.c_str(), &root), 0);
            EXPECT_EQ(root.st_uid, someone) << (again ? "mounted again" : "");
            EXPECT_EQ(root.st_gid, group) << (again ? "mounted again" : "");
            EXPECT_EQ(root.st_mode & 07777, 0700u) << (again ? "mounted again" : "");
        }
        EXPECT_EQ(sys::unmount(target), 0);
        EXPECT_TRUE(device.drop(ec)) << ec.message();
    }
}

}  // namespace
