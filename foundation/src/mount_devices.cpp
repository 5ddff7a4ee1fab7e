#include "foundation/mount_devices.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/fio.h"
#include "foundation/nrvpath.h"
#include "proc_scan.h"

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

// The fsid as the directory under "/sys/fs/btrfs" is named.
std::string fsid_text(const unsigned char (&fsid)[BTRFS_FSID_SIZE])
{
    char text[2 * BTRFS_FSID_SIZE + 5] = {};
    std::size_t at = 0;
    for (std::size_t i = 0; i < BTRFS_FSID_SIZE; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[at++] = '-';
        std::snprintf(text + at, 3, "%02x", fsid[i]);
        at += 2;
    }
    return std::string(text, at);
}

// Whether the kernel lists `device` among the devices of the fsid: its
// entry there, found by the device's own name, bears its numbers. The
// entry is looked up, never the list listed: a listing takes the
// directory's lock, which whoever may list it can hold.
bool lists_device(const std::string& fsid, dev_t device)
{
    char link[256];
    const std::string numbers = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    const ssize_t n = ::readlink(("/sys/dev/block/" + numbers).c_str(), link, sizeof(link) - 1);
    if (n <= 0)
        return false;
    const std::string target(link, static_cast<std::size_t>(n));
    const std::string name = target.substr(target.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..")
        return false;
    std::error_code ec;
    const std::string listed =
        fio::read(std::string(nrvpath::sys_fs_btrfs_dir) + fsid + "/devices/" + name + "/dev", ec);
    int32_t major_number = 0;
    int32_t minor_number = 0;
    return !ec && os::detail::parse_device_numbers(listed, major_number, minor_number) &&
           makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number)) == device;
}

}  // namespace

namespace {

// Whether the root open at fd is of a btrfs file system whose one device is
// `device`.
bool btrfs_root_on(int fd, dev_t device)
{
    struct statfs type {};
    if (::fstatfs(fd, &type) != 0 || static_cast<unsigned long>(type.f_type) != BTRFS_SUPER_MAGIC)
        return false;
    btrfs_ioctl_fs_info_args info{};
    if (::ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0 || info.num_devices != 1)
        return false;
    // One device, and that one the kernel lists under the file system.
    return lists_device(fsid_text(info.fsid), device);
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
