#include "foundation/mount_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <vector>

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

// The numbers of each device the kernel lists for the fsid; none when the
// list cannot be read.
std::optional<std::vector<dev_t>> listed_devices(const std::string& fsid)
{
    const std::string dir = std::string(nrvpath::sys_fs_btrfs_dir) + fsid + "/devices";
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr)
        return std::nullopt;
    std::vector<dev_t> devices;
    bool readable = true;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::error_code ec;
        const std::string numbers = fio::read(dir + "/" + name + "/dev", ec);
        int32_t major_number = 0;
        int32_t minor_number = 0;
        if (ec || !os::detail::parse_device_numbers(numbers, major_number, minor_number)) {
            readable = false;
            break;
        }
        devices.push_back(makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number)));
    }
    ::closedir(listing);
    if (!readable)
        return std::nullopt;
    return devices;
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
    const std::optional<std::vector<dev_t>> devices = listed_devices(fsid_text(info.fsid));
    return devices && devices->size() == 1 && devices->front() == device;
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
