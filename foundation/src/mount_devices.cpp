#include "foundation/mount_devices.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

namespace mount_devices {

namespace {

class descriptor {
public:
    explicit descriptor(int fd) : m_fd(fd) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The node at path, a name in "/dev" ("/dev/<name>", as the file system
// recorded the path its device was opened by), its numbers read without
// opening the device. It is looked up from "/dev" itself: "/dev" is a mount
// point, and a walk from "/" through a file system that checks its names
// again (a network or layered root) is never answered from the cache
// alone. In "/dev", devtmpfs keeps every live device's node name cached, so
// the look-up is first made from the cache alone: a name that is not there
// (gone, or never a device node) fails at once rather than wait for the
// directory's lock, which any account that may list it can hold. Such a
// walk also fails while a mount is made or removed anywhere, which any
// account may do: it is tried again a bounded number of times.
bool cached_node_is(const char* path, dev_t device)
{
    constexpr std::string_view dev_prefix = "/dev/";
    const std::string_view whole(path);
    if (whole.substr(0, dev_prefix.size()) != dev_prefix)
        return false;
    const std::string name(whole.substr(dev_prefix.size()));
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return false;
    const descriptor dev(::open("/dev", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dev.get() < 0)
        return false;
    const auto is_device = [device](int fd) {
        struct stat st {};
        return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device;
    };
    constexpr int tries = 1000;
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED | RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
    for (int i = 0; i < tries; ++i) {
        const descriptor node(static_cast<int>(::syscall(SYS_openat2, dev.get(), name.c_str(), &how, sizeof(how))));
        if (node.get() < 0 && errno == EAGAIN)
            continue;
        return is_device(node.get());
    }
    return false;
}

// Whether the root open at fd is of a btrfs file system whose one device is
// `device`, as the file system's own ioctls tell: it has one device, and
// the node that device was opened by bears its numbers. Nothing of "/sys"
// is read: a btrfs file system's directory there is new at each mount.
bool btrfs_root_on(int fd, dev_t device)
{
    struct statfs type {};
    if (::fstatfs(fd, &type) != 0 || static_cast<unsigned long>(type.f_type) != BTRFS_SUPER_MAGIC)
        return false;
    btrfs_ioctl_fs_info_args info{};
    if (::ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0 || info.num_devices != 1)
        return false;
    // The highest device id of a file system of one device is that device's.
    auto one = std::make_unique<btrfs_ioctl_dev_info_args>();
    one->devid = info.max_id;
    if (::ioctl(fd, BTRFS_IOC_DEV_INFO, one.get()) != 0 || one->devid != info.max_id)
        return false;
    one->path[sizeof(one->path) - 1] = 0;
    return cached_node_is(reinterpret_cast<const char*>(one->path), device);
}

}  // namespace

bool is_btrfs_on(int mount_id, const std::string& path, dev_t device)
{
    // Only a path until its mount is the one asked about: an open of a file
    // system that another mount put on top since (a FUSE server that need
    // never answer) would hold the caller.
    const descriptor at(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (at.get() < 0)
        return false;
    struct statx st {};
    if (::statx(at.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0 ||
        (st.stx_mask & STATX_MNT_ID) == 0 || st.stx_mnt_id != static_cast<std::uint64_t>(mount_id))
        return false;
    const descriptor fd(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd.get() >= 0 && btrfs_root_on(fd.get(), device);
}

bool root_is_on(int root, dev_t device)
{
    struct stat st {};
    if (::fstat(root, &st) != 0)
        return false;
    return st.st_dev == device || btrfs_root_on(root, device);
}

}  // namespace mount_devices
