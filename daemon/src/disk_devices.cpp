#include "disk_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "account_lookup.h"
#include "bounded_step.h"
#include "database/disk_entry.h"
#include "foundation/fio.h"
#include "foundation/logger.h"
#include "foundation/mount_devices.h"
#include "foundation/nrvpath.h"
#include "kernel_module.h"
#include "name_cache.h"
#include "nrvctl_error.h"
#include "owned_fd.h"

namespace disk_devices {

bool driver_loaded(std::error_code& ec)
{
    KernelModule driver(KRTCC_MODULE_NAME);
    if (driver.parse(ec).loaded())
        return true;
    if (!ec)
        ec = nrvctl_error::module_not_loaded;
    return false;
}

stack::~stack()
{
    take_down();
}

bool stack::attach(const std::string& path, const struct stat& image, std::error_code& ec)
{
    if (m_loop.used()) {
        ec = sys::LoopError::device_busy;
        return false;
    }
    // A failed setup has detached the device again by itself.
    m_loop = sys::LoopDevice::attach_free(path, ec);
    if (!m_loop.used())
        return false;
    m_attached = true;
    // setup opens the path anew; the directory is root's alone, but what
    // the daemon checked is the inode, so the inode is what must be there.
    std::error_code asked;
    if (m_loop.holds(image.st_dev, image.st_ino, asked))
        return true;
    ec = asked ? asked : make_error_code(nrvctl_error::disk_not_exist);
    take_down();
    return false;
}

bool stack::add(const std::vector<unsigned char>& key, std::error_code& ec)
{
    m_krtcc.set_managed_device(m_loop.get_device_name());
    if (!m_krtcc.set_keys(key, key)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    const bool added = add_device(m_krtcc, ec);
    // The driver holds the key now; the handle's copies have served.
    m_krtcc.erase();
    return added;
}

bool stack::add(const secret_key& key, std::error_code& ec)
{
    return add(key.bytes(), ec);
}

bool stack::release(std::error_code& ec)
{
    std::error_code first;
    // A file system still holds the encrypting device (one made on it and
    // given up on, whose end waits): a REMOVE would wait on it too.
    if (held()) {
        ec = nrvctl_error::devices_held;
        return false;
    }
    if (m_krtcc.get_number() >= 0)
        remove_device(m_krtcc, first);
    if (m_attached) {
        std::error_code dropped;
        if (m_loop.drop(dropped))
            m_attached = false;
        else if (!first)
            first = dropped;
    }
    if (!first)
        return true;
    ec = first;
    return false;
}

bool stack::held() const
{
    return m_krtcc.get_number() >= 0 && disk_devices::held(m_krtcc.get_device_name());
}

void stack::hand_over(db::DiskState& state)
{
    state.set_krtcc_device_name(m_krtcc.get_device_name());
    state.set_loop_device_name(m_loop.get_device_name());
    // The handles go without touching the devices: the loop handle's
    // destructor only closes its node, the encrypting handle's only wipes.
    m_kept = true;
}

void stack::take_down()
{
    std::error_code ignored;
    if (!m_kept)
        release(ignored);
}

namespace {

// A page shared with a step's child, made before the fork: what the child's
// call gave back besides its errno. Zeroed.
template <typename T>
class shared_page {
public:
    shared_page()
    {
        void* page = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        m_page = page == MAP_FAILED ? nullptr : static_cast<T*>(page);
    }
    ~shared_page()
    {
        if (m_page != nullptr)
            ::munmap(m_page, sizeof(T));
    }
    shared_page(const shared_page&) = delete;
    shared_page& operator=(const shared_page&) = delete;

    T* get() const { return m_page; }

private:
    T* m_page = nullptr;
};

std::string base_name(const std::string& node)
{
    return node.substr(node.rfind('/') + 1);
}

// In a step's child: every encrypting device over the loop device, by the
// block layer's record, removed. The first error, 0 when none.
int remove_over(const std::string& loop)
{
    DIR* block = ::opendir(nrvpath::sys_block_dir);
    if (block == nullptr)
        return errno;
    const std::string prefix = base_name(nrvpath::krtcc_node_prefix);
    int first = 0;
    while (const dirent* entry = ::readdir(block)) {
        const std::string name = entry->d_name;
        struct stat linked {};
        if (name.compare(0, prefix.size(), prefix) != 0 ||
            ::lstat((std::string(nrvpath::sys_block_dir) + name + "/slaves/" + loop).c_str(), &linked) != 0)
            continue;
        krtcc_device over;
        std::error_code removed;
        if (over.set_device_name("/dev/" + name) && !over.remove(removed) && removed != std::errc::no_such_device &&
            first == 0)
            first = removed.value() != 0 ? removed.value() : EIO;
    }
    ::closedir(block);
    return first;
}

}  // namespace

bool add_device(krtcc_device& device, std::error_code& ec)
{
    if (device.get_managed_device().empty()) {
        ec = krtcc_error::managed_device_not_set;
        return false;
    }
    const shared_page<int32_t> chosen;
    if (chosen.get() == nullptr) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    int32_t* answer = chosen.get();
    *answer = -1;
    const std::string loop = device.get_managed_device();
    const bounded::result r = bounded::run(
        bounded::device_changes(), {},
        [&device, answer](int&) {
            std::error_code failed;
            const bool added = device.add(failed);
            *answer = added ? device.get_number() : -1;
            // The child's copy of the keys, which it keeps for as long as
            // it waits in the call or lives after it.
            device.forget();
            if (!added)
                return failed.category() == std::generic_category() && failed.value() != 0 ? failed.value() : EINVAL;
            return 0;
        },
        bounded::step_bound, [loop] { take_down_over(loop); });
    if (!r.succeeded()) {
        ec = bounded::error_of(r);
        if (r.how == bounded::outcome::late)
            nrvl::Logger::warning("The driver's ADD over %s did not end in time: the device it may still make is "
                                  "taken down once it ends",
                                  loop);
        return false;
    }
    if (device.get_number() < 0 && *answer >= 0)
        device.set_device_name(nrvpath::krtcc_node_prefix + std::to_string(*answer));
    return true;
}

bool remove_device(krtcc_device& device, std::error_code& ec)
{
    if (device.get_number() < 0) {
        ec = krtcc_error::device_name_not_set;
        return false;
    }
    const bounded::result r = bounded::run(bounded::device_changes(), [&device](int&) {
        std::error_code failed;
        if (device.remove(failed))
            return 0;
        return failed.category() == std::generic_category() && failed.value() != 0 ? failed.value() : EIO;
    });
    if (!r.succeeded()) {
        ec = bounded::error_of(r);
        if (r.how == bounded::outcome::late)
            nrvl::Logger::warning("The driver's REMOVE of %s did not end in time: it is kept on record until the "
                                  "driver shows it gone",
                                  device.get_device_name());
        return false;
    }
    device.forget();
    return true;
}

void take_down_over(const std::string& loop_node)
{
    const std::string loop = base_name(loop_node);
    if (loop.empty() || loop == "." || loop == "..")
        return;
    const bounded::result r = bounded::run(
        bounded::device_changes(), {}, [loop](int&) { return remove_over(loop); }, bounded::step_bound,
        [loop_node] { take_down_over(loop_node); });
    switch (r.how) {
    case bounded::outcome::done:
        if (r.error == 0)
            nrvl::Logger::info("What a late ADD over %s made is taken down", loop_node);
        else
            nrvl::Logger::warning("What a late ADD over %s made was not taken down: %s", loop_node,
                                  std::error_code(r.error, std::generic_category()).message());
        break;
    case bounded::outcome::late:
        nrvl::Logger::warning("The take-down of what a late ADD over %s made did not end in time: tried again once "
                              "it ends",
                              loop_node);
        break;
    case bounded::outcome::busy:
    case bounded::outcome::failed:
        nrvl::Logger::warning("What a late ADD over %s made is left for the next start: %s", loop_node,
                              bounded::error_of(r).message());
        break;
    }
}

bool release(db::DiskState& state, std::error_code& ec)
{
    if (!state.get_krtcc_device_name().empty()) {
        krtcc_device encrypting;
        encrypting.set_device_name(state.get_krtcc_device_name());
        std::error_code removed;
        if (!remove_device(encrypting, removed) && removed != std::errc::no_such_device) {
            // Still there with the disk's key in the kernel, and the loop
            // device under it, or a REMOVE given up on that may still take
            // effect or not: both stay on record, for the next request and
            // nrvctld-release to try again.
            ec = removed;
            return true;
        }
        // Gone, by this REMOVE or before it (taken away by hand).
        if (removed)
            ec = removed;
        state.set_krtcc_device_name({});
    }
    if (state.get_loop_device_name().empty())
        return true;
    // A loop device already let go of (detached by itself once the
    // encrypting device over it went, or serving another file by now) is
    // no longer the disk's.
    sys::LoopDevice loop;
    std::error_code restored;
    if (!loop.restore(state.get_loop_device_name(), restored)) {
        if (restored == std::errc::no_such_device_or_address) {
            state.set_loop_device_name({});
            return true;
        }
        ec = restored;
        return false;
    }
    std::error_code dropped;
    if (!loop.drop(dropped) && dropped != std::errc::no_such_device_or_address &&
        dropped != make_error_code(sys::LoopError::device_busy)) {
        ec = dropped;
        return true;
    }
    state.set_loop_device_name({});
    return true;
}

namespace {

// The directory of an image's path ("/" for a name directly in it).
std::string parent_of_image(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

bool in_use::own_stack() const
{
    if (!mount || loops.size() != 1)
        return false;
    const std::string& source = mount->source;
    const int number = parse_device_number(source);
    if (number < 0 || source != nrvpath::krtcc_node_prefix + std::to_string(number))
        return false;
    const std::optional<dev_t> device = sys::block_device_number(source);
    return device && sys::is_mount_of(*mount, *device) && sits_over(source, loops.front()) && held(loops.front());
}

bool take_over(db::DiskEntry& disk, const in_use& found)
{
    if (!found.own_stack())
        return false;
    disk.state().set_krtcc_device_name(found.mount->source);
    disk.state().set_loop_device_name(found.loops.front());
    disk.state().set_mount(true);
    disk.set_status(DiskStateInfo::mounted);
    return true;
}

bool sits_over(const std::string& krtcc, const std::string& loop_node, bool* unknown, bool* gone)
{
    if (unknown != nullptr)
        *unknown = false;
    if (gone != nullptr)
        *gone = false;
    const std::string name = base_name(krtcc);
    const std::string loop = base_name(loop_node);
    if (name.empty() || name == "." || name == ".." || loop.empty() || loop == "." || loop == "..")
        return false;
    // The record's entry looked up by its name, never the record listed:
    // any account may list it, and so hold its lock (bounded_step.h). The
    // names on the way are new at each ADD, so a look-up of them misses the
    // kernel's cache and waits for that lock: it is a bounded step. The
    // driver holds one backing device a device.
    const std::string device = std::string(nrvpath::sys_block_dir) + name;
    const std::string link = device + "/slaves/" + loop;
    const bounded::result r = bounded::run(bounded::waits_on{"block devices", {}}, [&device, &link](int&) {
        struct stat linked {};
        if (::lstat(link.c_str(), &linked) == 0)
            return 0;
        const int missing = errno;
        return missing == ENOENT && ::lstat(device.c_str(), &linked) != 0 && errno == ENOENT ? ENODEV : missing;
    });
    if (r.how == bounded::outcome::done && r.error == ENODEV && gone != nullptr)
        *gone = true;
    if (r.how == bounded::outcome::done &&
        (r.error == 0 || r.error == ENOENT || r.error == ENOTDIR || r.error == ENODEV))
        return r.error == 0;
    nrvl::Logger::warning("Whether %s sits over %s could not be read: %s", name, loop, bounded::error_of(r).message());
    if (unknown != nullptr)
        *unknown = true;
    return false;
}

bool held(const std::string& node)
{
    const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EBUSY;
}

bool still_mounted(db::DiskEntry& disk, const sys::mount_entry& taken)
{
    std::error_code ec;
    const std::vector<sys::mount_entry> table = sys::read_mount_table(ec);
    if (ec)
        return true;
    const std::string& directory = disk.get_mount_directory();
    // A mount beneath another cannot be opened through the directory, so
    // btrfs's proof by the mount's own root is for the one on top alone;
    // the numbers say it of any.
    if (std::any_of(table.begin(), table.end(), [&directory, &taken](const sys::mount_entry& m) {
            return m.mount_point == directory && m.major == taken.major && m.minor == taken.minor;
        }))
        return true;
    const std::optional<sys::mount_entry> top = sys::find_mount(table, directory);
    const std::optional<dev_t> device = sys::block_device_number(disk.state().get_krtcc_device_name());
    return top && device && sys::is_mount_of(*top, *device);
}

bool forget_foreign(db::DiskEntry& disk)
{
    db::DiskState& state = disk.state();
    if (state.is_mounted() || (state.get_krtcc_device_name().empty() && state.get_loop_device_name().empty()))
        return false;
    // An image not looked up in time, or a stack the kernel did not show in
    // time, proves nothing of its devices.
    bool unknown = false;
    if (kept_are_own(disk, &unknown) || unknown)
        return false;
    nrvl::Logger::warning("%s over %s, kept for the disk on %s, is no longer its device: forgotten",
                          state.get_krtcc_device_name(), state.get_loop_device_name(), disk.get_mount_directory());
    state.set_krtcc_device_name({});
    state.set_loop_device_name({});
    return true;
}

bool mend_from_table(db::DiskEntry& disk)
{
    db::DiskState& state = disk.state();
    const std::string& directory = disk.get_mount_directory();
    if (!state.is_mounted() || directory.empty())
        return false;
    std::error_code unread;
    const std::vector<sys::mount_entry> table = sys::read_mount_table(unread);
    const std::optional<dev_t> device = sys::block_device_number(state.get_krtcc_device_name());
    if (unread || !device)
        return false;
    const std::optional<sys::mount_entry> top = sys::find_mount(table, directory);
    // btrfs's mounts bear numbers of their own, proven the device's only
    // for the one on top: one of them anywhere on the directory may be the
    // disk's, and the record stays.
    const bool may_be_there =
        (top && sys::is_mount_of(*top, *device)) ||
        std::any_of(table.begin(), table.end(), [&directory, &device](const sys::mount_entry& m) {
            return m.mount_point == directory &&
                   ((m.major == major(*device) && m.minor == minor(*device)) || m.fstype == "btrfs");
        });
    if (may_be_there)
        return false;
    nrvl::Logger::warning("The disk on %s is not on its directory any more, as the kernel's table shows: its record is "
                          "mended",
                          directory);
    std::error_code released;
    unmounted(disk, released);
    if (released)
        nrvl::Logger::warning("The devices of the disk on %s were released as far as they went: %s", directory,
                              released.message());
    return true;
}

bool kept(const db::DiskState& state)
{
    return !state.is_mounted() && !state.get_krtcc_device_name().empty();
}

bool unmounted(db::DiskEntry& disk, std::error_code& ec)
{
    db::DiskState& state = disk.state();
    state.set_mount(false);
    disk.set_status(DiskStateInfo::unmounted);
    if (kept(state) && held(state.get_krtcc_device_name())) {
        nrvl::Logger::info("%s, off %s, is still held (a copy of its mount in another mount namespace, a descriptor, "
                           "or its file system's end waiting on a lock another process holds): its devices are kept "
                           "until nothing holds it",
                           state.get_krtcc_device_name(), disk.get_mount_directory());
        return true;
    }
    return release(state, ec);
}

bool kept_are_own(db::DiskEntry& disk, bool* unknown)
{
    if (unknown != nullptr)
        *unknown = false;
    const db::DiskState& state = disk.state();
    const std::string& loop_node = state.get_loop_device_name();
    struct stat image {};
    std::error_code unreached;
    if (loop_node.empty())
        return false;
    if (!name_cache::status(disk.get_path(), O_NOFOLLOW, 0, image, unreached)) {
        if (unknown != nullptr && unreached == bounded::held_elsewhere())
            *unknown = true;
        return false;
    }
    if (!S_ISREG(image.st_mode))
        return false;
    sys::LoopDevice loop;
    std::error_code ec;
    if (!loop.restore(loop_node, ec) || !loop.holds(image.st_dev, image.st_ino, ec))
        return false;
    // A loop device left alone, its encrypting device gone: its own while
    // it holds the image. So is one whose encrypting device the block layer
    // no longer shows at all (a REMOVE given up on that took effect since):
    // the release's REMOVE then proves it gone (ENODEV) before the record
    // lets go of it.
    bool gone = false;
    const std::string& krtcc = state.get_krtcc_device_name();
    return krtcc.empty() || sits_over(krtcc, loop_node, unknown, &gone) || gone;
}

bool release_kept(db::DiskEntry& disk)
{
    db::DiskState& state = disk.state();
    if (state.is_mounted() || (state.get_krtcc_device_name().empty() && state.get_loop_device_name().empty()))
        return true;
    const std::string krtcc = state.get_krtcc_device_name();
    if (!kept_are_own(disk) || (!krtcc.empty() && held(krtcc)))
        return false;
    std::error_code ec;
    release(state, ec);
    const bool gone = state.get_krtcc_device_name().empty() && state.get_loop_device_name().empty();
    if (!gone || ec)
        nrvl::Logger::warning("The devices kept for the disk on %s were released as far as they went: %s",
                              disk.get_mount_directory(), ec ? ec.message() : std::string("kept for another try"));
    else
        nrvl::Logger::info("The devices kept for the disk on %s were released: nothing holds them any more",
                           disk.get_mount_directory());
    return gone;
}

namespace {

// Whether the file system whose root is open at root lives on the
// encrypting device node: generic EBUSY otherwise, logged.
bool root_on_device(int root, const std::string& node, const std::string& directory, std::error_code& ec)
{
    const std::optional<dev_t> device = sys::block_device_number(node);
    if (device && mount_devices::root_is_on(root, *device))
        return true;
    nrvl::Logger::warning("The file system mounted from %s for the disk on %s is not that device's", node, directory);
    ec.assign(EBUSY, std::generic_category());
    return false;
}

// The root open at fd given to the owner, 0700, unless it is so already,
// and read back from the file system itself. Only the root of a super-block
// the daemon has just made, which nobody else reaches: a change of a root
// waits for its lock, which whoever may list it can hold.
bool hand_over_root(int fd, const std::string& owner, const std::string& directory, std::error_code& ec)
{
    struct statx root {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &root) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    uid_t uid = 0;
    gid_t gid = 0;
    if (!account_lookup::id_of(owner, uid, gid, ec))
        return false;
    if (root.stx_uid == uid && root.stx_gid == gid && (root.stx_mode & 07777) == 0700)
        return true;
    if (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, 0700) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    // The calls' success proves nothing of their effect: the root as the
    // file system has it now, not as it was cached.
    struct statx now {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_UID | STATX_GID | STATX_MODE, &now) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    constexpr unsigned int read_back = STATX_UID | STATX_GID | STATX_MODE;
    if ((now.stx_mask & read_back) != read_back || now.stx_uid != uid || now.stx_gid != gid ||
        (now.stx_mode & 07777) != 0700) {
        nrvl::Logger::warning(
            "The root of the disk on %s reads %u:%u, mode %o, once given to %u:%u, mode 700: its file "
            "system keeps no owner",
            directory, now.stx_uid, now.stx_gid, now.stx_mode & 07777U, uid, gid);
        ec.assign(EPERM, std::generic_category());
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Whether the root open at fd (a path is enough) is the owner's, by its
// uid and gid as the kernel has them cached: a look that waits on no lock
// and asks no server. Its mode is hers to choose. Generic EPERM otherwise,
// logged.
bool root_is_owners(int fd, const std::string& owner, const std::string& directory, std::error_code& ec)
{
    struct statx root {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_UID | STATX_GID, &root) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    uid_t uid = 0;
    gid_t gid = 0;
    if (!account_lookup::id_of(owner, uid, gid, ec))
        return false;
    constexpr unsigned int asked = STATX_UID | STATX_GID;
    if ((root.stx_mask & asked) == asked && root.stx_uid == uid && root.stx_gid == gid)
        return true;
    nrvl::Logger::warning("The root of the disk on %s is %u:%u, not its owner's %u:%u", directory, root.stx_uid,
                          root.stx_gid, uid, gid);
    ec.assign(EPERM, std::generic_category());
    return false;
}

}  // namespace

bool prove_root(db::DiskEntry& disk, const std::string& owner, std::error_code& ec)
{
    const std::string& directory = disk.get_mount_directory();
    // Only a path until the mount is proven: an open of, or a look that
    // asks, a file system that another mount put on top since (the owner's
    // FUSE server, which need never answer) would hold the daemon.
    const sys::owned_fd path(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!path) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    struct statx where {};
    if (::statx(path.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &where) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    // Read after the open: what is on top now is what was opened, or the
    // mount ids differ.
    std::error_code unread;
    const std::vector<sys::mount_entry> table = sys::read_mount_table(unread);
    const std::optional<sys::mount_entry> top = sys::find_mount(table, directory);
    const std::optional<dev_t> device = sys::block_device_number(disk.state().get_krtcc_device_name());
    // A mount of another type over the device (a FUSE helper's "fuseblk"
    // over it bears its numbers) is not the disk's file system.
    if (unread || !top || !device || (where.stx_mask & STATX_MNT_ID) == 0 ||
        where.stx_mnt_id != static_cast<std::uint64_t>(top->id) || !sys::is_mount_of(*top, *device) ||
        top->fstype != disk.get_fs()) {
        ec.assign(EBUSY, std::generic_category());
        return false;
    }
    // The path is the root of the mount proven, whatever has come on top of
    // the directory since.
    return root_is_owners(path.get(), owner, directory, ec);
}

bool give_detached_root(int root, const std::string& node, const std::string& directory, const std::string& owner,
                        std::error_code& ec)
{
    if (!root_on_device(root, node, directory, ec))
        return false;
    return hand_over_root(root, owner, directory, ec);
}

bool prove_detached_root(int root, const std::string& node, const std::string& directory, const std::string& owner,
                         std::error_code& ec)
{
    return root_on_device(root, node, directory, ec) && root_is_owners(root, owner, directory, ec);
}

namespace {

// The look itself, in a child: one process of each other mount namespace
// whose table has a mount of the device.
std::string scan_holders(const std::optional<dev_t>& device)
{
    // What one account's namespaces cost the look is bounded: so many of
    // them, and so much of each one's table.
    constexpr std::size_t namespaces_bound = 256;
    constexpr std::size_t named_bound = 16;
    constexpr std::size_t table_bound = 1 << 20;
    const auto link_of = [](const std::string& path) {
        char text[128];
        const ssize_t n = ::readlink(path.c_str(), text, sizeof(text));
        return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    };
    const std::string own = link_of("/proc/self/ns/mnt");
    std::vector<std::string> seen;
    std::string named;
    std::size_t count = 0;
    DIR* proc = ::opendir(nrvpath::proc_dir);
    if (proc == nullptr)
        return {};
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || seen.size() >= namespaces_bound ||
            count >= named_bound)
            continue;
        const std::string dir = std::string(nrvpath::proc_dir) + "/" + pid;
        // One look at each namespace, through the first of its processes.
        const std::string space = link_of(dir + "/ns/mnt");
        if (space.empty() || space == own || std::find(seen.begin(), seen.end(), space) != seen.end())
            continue;
        seen.push_back(space);
        std::string text(table_bound, '\0');
        const int fd = ::open((dir + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t length = 0;
        while (fd >= 0 && length < text.size()) {
            const ssize_t n = ::read(fd, text.data() + length, text.size() - length);
            if (n <= 0)
                break;
            length += static_cast<std::size_t>(n);
        }
        if (fd >= 0)
            ::close(fd);
        text.resize(length);
        const std::vector<sys::mount_entry> table = sys::parse_mountinfo(text);
        std::error_code unread;
        if (std::none_of(table.begin(), table.end(), [&device](const sys::mount_entry& m) {
                return m.major == major(*device) && m.minor == minor(*device);
            }))
            continue;
        std::string command = fio::read(dir + "/comm", unread);
        while (!command.empty() && command.back() == '\n')
            command.pop_back();
        for (char& c : command) {
            if (c < 0x20 || c > 0x7e)
                c = '?';
        }
        named += (named.empty() ? "" : ", ") + pid + " (" + command + ", a copy of its mount)";
        ++count;
    }
    ::closedir(proc);
    return named;
}

}  // namespace

std::string holders_of(const std::string& node)
{
    const std::optional<dev_t> device = sys::block_device_number(node);
    if (!device)
        return {};
    // Every process's files in "/proc" are read: any account may hold the
    // locks such reads take (a listing of her own process's directory, a
    // change of it queued behind). The look is a bounded step, and its text
    // comes back through a file in memory.
    std::string text;
    std::error_code unread;
    bounded::read_text(
        bounded::waits_on{"processes", {}}, [&device] { return scan_holders(device); }, text, unread);
    return text;
}

in_use find_in_use(const std::string& directory, const std::string& image_path, const struct stat& image,
                   std::error_code& ec)
{
    in_use found;
    found.mount = sys::find_mount(directory, ec);
    if (ec)
        return found;
    found.loops = sys::find_loop_devices_backed_by(image.st_dev, image.st_ino, ec, {parent_of_image(image_path)});
    return found;
}

}  // namespace disk_devices
