#include "disk_reconcile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bounded_step.h"
#include "database/database.h"
#include "directory_steps.h"
#include "disk_devices.h"
#include "disk_paths.h"
#include "foundation/fio.h"
#include "foundation/logger.h"
#include "foundation/nrvpath.h"
#include "foundation/uuid.h"
#include "krtcc_device.h"
#include "krtcc_layout.h"
#include "loop_device.h"
#include "mount_ops.h"
#include "mount_table.h"
#include "name_cache.h"
#include "safe_files.h"
#include "stop_session_handler.h"

namespace disk_reconcile {

namespace {

// The names in a directory, a line each: run in a bounded step's child.
std::string lines_of(const std::string& path)
{
    std::string text;
    DIR* listing = ::opendir(path.c_str());
    if (listing == nullptr)
        return text;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name.find('\n') == std::string::npos)
            text += name + "\n";
    }
    ::closedir(listing);
    return text;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return lines;
}

// What the kernel holds now: the mount table, the attached loop devices and
// the encrypting devices ("krtcc0", ...). Read once for many disks, and
// again after a disk's devices changed.
struct kernel_view {
    std::vector<sys::mount_entry> mounts;
    std::vector<sys::attached_loop> loops;
    std::vector<std::string> krtcc;
    // Where the images lie: only the loop devices over a file there are
    // asked what they hold (sys::list_attached_loops).
    std::vector<std::string> image_places;
};

// The image directories, and the directory of each entry's image.
template <typename Entries>
std::vector<std::string> image_places_of(const Entries& entries)
{
    // A configuration not read in time leaves the default directory and
    // the entries' own.
    std::error_code unread;
    std::vector<std::string> places = disk_paths::image_directories(unread);
    for (db::UserEntry* entry : entries) {
        const std::string& path = entry->disk().get_path();
        if (!disk_paths::is_normal_absolute(path))
            continue;
        const std::string place = disk_paths::parent_of(path);
        if (std::find(places.begin(), places.end(), place) == places.end())
            places.push_back(place);
    }
    return places;
}

std::string base_name(const std::string& node)
{
    return node.substr(node.rfind('/') + 1);
}

// The view is changed only once all of it was read: a part that could not
// be read is no proof that nothing is there.
bool read_view(kernel_view& view, std::error_code& ec)
{
    kernel_view read;
    read.image_places = view.image_places;
    std::error_code local;
    read.mounts = sys::read_mount_table(local);
    if (!local)
        read.loops = sys::list_attached_loops(local, read.image_places);
    // "/sys/block" is listed in a bounded step: a listing takes the
    // directory's lock, which whoever may list it can hold.
    std::string listed;
    if (!local)
        bounded::read_text(
            bounded::waits_on{"block devices", {}}, [] { return lines_of(nrvpath::sys_block_dir); }, listed, local);
    if (!local) {
        const std::string prefix = base_name(nrvpath::krtcc_node_prefix);
        for (const std::string& name : split_lines(listed)) {
            if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                            [](char c) { return c >= '0' && c <= '9'; }))
                read.krtcc.push_back(name);
        }
    }
    if (local) {
        ec = local;
        return false;
    }
    view = std::move(read);
    return true;
}

// The whole start-up's view; its failure is logged, and leaves every disk as
// it is.
bool read_view_logged(kernel_view& view)
{
    std::error_code ec;
    if (read_view(view, ec))
        return true;
    nrvl::Logger::warning("Unable to read the disks in use: %s", ec.message());
    return false;
}

using disk_devices::held;
using disk_devices::sits_over;

// Whether a mount of the daemon's namespace is the encrypting device's file
// system, by the device's numbers: the source a mount shows is its
// mounter's text (a FUSE file system may bear any device's name). A device
// whose numbers cannot be read counts as mounted.
bool mounted_here(const kernel_view& view, const std::string& krtcc)
{
    const std::optional<dev_t> device = sys::block_device_number(krtcc);
    return !device || std::any_of(view.mounts.begin(), view.mounts.end(),
                                  [&device](const sys::mount_entry& m) { return sys::is_mount_of(m, *device); });
}

// The loop device detached only while it holds the image: its number may
// have gone to another file since the kernel was read.
bool drop_loop(const std::string& node, const struct stat& image, std::error_code& ec)
{
    sys::LoopDevice loop;
    if (!loop.restore(node, ec))
        return false;
    std::error_code asked;
    if (!loop.holds(image.st_dev, image.st_ino, asked)) {
        ec = asked ? asked : make_error_code(sys::LoopError::device_busy);
        return false;
    }
    return loop.drop(ec);
}

// What became of a loop device over the image with nothing mounted on the
// disk's directory.
enum class half { released, kept, left };

// Detached, after the one encrypting device over it that no mount of the
// daemon's namespace shows, if any, is removed. An encrypting device that
// something else holds has its file system alive elsewhere (a copy of the
// disk's mount in another mount namespace): its devices go to `keep`, the
// disk's run-time state, as an unmount leaves them (disk_devices::kept);
// without a state to keep them in they are left.
half release_half(const kernel_view& view, const std::string& loop, const struct stat& image, db::DiskState* keep,
                  std::error_code& ec)
{
    if (!held(loop))
        return drop_loop(loop, image, ec) ? half::released : half::left;
    std::vector<std::string> over;
    for (const std::string& krtcc : view.krtcc) {
        if (!mounted_here(view, krtcc) && sits_over(krtcc, loop))
            over.push_back(krtcc);
    }
    if (over.size() != 1)
        return half::left;
    const std::string node = "/dev/" + over.front();
    if (held(node)) {
        if (keep == nullptr)
            return half::left;
        keep->set_krtcc_device_name(node);
        keep->set_loop_device_name(loop);
        keep->set_mount(false);
        return half::kept;
    }
    krtcc_device encrypting;
    encrypting.set_device_name(node);
    if (!disk_devices::remove_device(encrypting, ec) || held(loop))
        return half::left;
    return drop_loop(loop, image, ec) ? half::released : half::left;
}

found reconcile(db::UserEntry& entry, bool take_down, kernel_view& view, std::error_code& ec)
{
    db::DiskEntry& disk = entry.disk();
    const std::string& path = disk.get_path();
    const std::string& directory = disk.get_mount_directory();
    if (disk.get_status() == DiskStateInfo::none || path.empty() || directory.empty())
        return found::nothing;
    // An image that is gone, or not a file, has no loop device of ours; one
    // not looked up in time is left as it is.
    struct stat image {};
    std::error_code unreached;
    if (!name_cache::status(path, O_NOFOLLOW, 0, image, unreached) && unreached == bounded::held_elsewhere()) {
        ec = unreached;
        return found::left;
    }
    if (unreached || !S_ISREG(image.st_mode))
        return found::nothing;
    disk_devices::in_use stack;
    stack.mount = sys::find_mount(view.mounts, directory);
    for (const sys::attached_loop& loop : view.loops) {
        if (sys::status_names_inode(loop.status, image.st_dev, image.st_ino))
            stack.loops.push_back(loop.node);
    }
    if (!stack.any())
        return found::nothing;

    found result = found::released;
    if (stack.mount) {
        if (!disk_devices::take_over(disk, stack))
            return found::left;
        db::DiskState& state = disk.state();
        // Its root is its owner's, as a Mount leaves it; a live root is
        // only proven, never changed, since a change would wait for its
        // lock, which the owner may hold (a listing of it into a page that
        // never comes). One that is not hers (an earlier release's mount a
        // kill stopped before it gave the root, a helper's file system that
        // keeps no owner) would leave the disk open to others: it is taken
        // down.
        std::error_code refused;
        if (!take_down && disk_devices::prove_root(disk, entry.get_name(), refused))
            return found::mounted;
        // Its owner not looked up in time: nothing is proven either way,
        // and the disk stays as the kernel shows it, mounted and its own.
        if (!take_down && refused == bounded::held_elsewhere()) {
            nrvl::Logger::warning("The owner of the disk on %s was not looked up in time: its root is not proven, "
                                  "and it stays mounted",
                                  directory);
            return found::mounted;
        }
        if (refused)
            nrvl::Logger::warning("The root of the disk of %s on %s is not its owner's: %s; it is taken down",
                                  entry.get_name(), directory, refused.message());
        // Exactly as the close of the owner's session takes it down.
        try_force_unmount_user_disk(entry, ec);
        // A root not hers is open to others: whatever of the owner's still
        // holds the mount, it does not stay on the directory.
        if (refused && state.is_mounted()) {
            std::error_code detached;
            const std::optional<dev_t> numbers = sys::block_device_number(state.get_krtcc_device_name());
            if (sys::detach(directory, *stack.mount, detached, numbers ? *numbers : 0) &&
                !disk_devices::still_mounted(disk, *stack.mount))
                disk_devices::unmounted(disk, detached);
            if (detached && !ec)
                ec = detached;
        }
        if (state.is_mounted() || !state.get_loop_device_name().empty())
            result = found::left;
        if (disk_devices::kept(state))
            result = found::kept;
    } else {
        // Kept in the state only while the image has one loop device.
        db::DiskState* keep = stack.loops.size() == 1 ? &disk.state() : nullptr;
        for (const std::string& loop : stack.loops) {
            switch (release_half(view, loop, image, keep, ec)) {
            case half::released:
                break;
            case half::kept:
                result = found::kept;
                break;
            case half::left:
                result = found::left;
                break;
            }
        }
    }
    std::error_code reread;
    if (!read_view(view, reread) && !ec)
        ec = reread;
    return result;
}

found reconcile_one(db::UserEntry& entry, bool take_down, std::error_code& ec)
{
    kernel_view view;
    view.image_places = image_places_of(std::vector<db::UserEntry*>{&entry});
    if (!read_view(view, ec))
        return found::left;
    return reconcile(entry, take_down, view, ec);
}

// The encrypting devices that no disk's record holds, as an ADD given up
// on leaves them when it ends after its daemon did: each carries a disk's
// key, and is removed unless something holds it (a file system alive in
// another mount namespace) or a mount of the daemon's namespace shows it.
// False when any is left.
bool remove_strays(Database& database, kernel_view& view)
{
    std::error_code unread;
    if (!read_view(view, unread)) {
        nrvl::Logger::warning("Unable to look for encrypting devices that no disk holds: %s", unread.message());
        return false;
    }
    const auto users = database.get_user_list();
    bool all = true;
    for (const std::string& name : view.krtcc) {
        const std::string node = "/dev/" + name;
        if (std::any_of(users.begin(), users.end(), [&node](db::UserEntry* entry) {
                return entry->disk().state().get_krtcc_device_name() == node;
            }))
            continue;
        if (mounted_here(view, node) || held(node)) {
            all = false;
            nrvl::Logger::warning("%s, which no disk holds, is in use: left alone", node);
            continue;
        }
        krtcc_device stray;
        std::error_code ec;
        if (!stray.set_device_name(node) ||
            (!disk_devices::remove_device(stray, ec) && ec != std::errc::no_such_device)) {
            all = false;
            nrvl::Logger::warning("%s, which no disk holds, was not removed: %s", node, ec.message());
            continue;
        }
        nrvl::Logger::info("%s, which no disk holds, was removed", node);
    }
    return all;
}

// Every user's disk, logged; false when any is left in use.
bool reconcile_all(Database& database, bool take_down)
{
    kernel_view view;
    view.image_places = image_places_of(database.get_user_list());
    if (!read_view_logged(view))
        return false;
    bool all = true;
    for (db::UserEntry* entry : database.get_user_list()) {
        std::error_code error;
        const found what = reconcile(*entry, take_down, view, error);
        const std::string& user = entry->get_name();
        switch (what) {
        case found::nothing:
            break;
        case found::mounted:
            nrvl::Logger::info("The disk of %s is mounted: %s", user, to_string(what));
            break;
        case found::released:
            nrvl::Logger::info("The devices of the disk of %s were released", user);
            break;
        case found::kept:
            all = false;
            nrvl::Logger::warning("The devices of the disk of %s are held by a mount in another namespace: kept until "
                                  "nothing holds them",
                                  user);
            break;
        case found::left:
            all = false;
            nrvl::Logger::warning("The disk of %s is in use by devices that were left alone", user);
            break;
        }
        if (error) {
            all = false;
            nrvl::Logger::warning("Unable to reconcile the disk of %s: %s", user, error.message());
        }
    }
    return remove_strays(database, view) && all;
}

}  // namespace

const char* to_string(found what)
{
    switch (what) {
    case found::nothing:
        return "nothing in use";
    case found::mounted:
        return "adopted";
    case found::released:
        return "released";
    case found::kept:
        return "kept while held elsewhere";
    case found::left:
        return "left alone";
    }
    return "unknown";
}

found adopt(db::UserEntry& entry, std::error_code& ec)
{
    return reconcile_one(entry, false, ec);
}

found release(db::UserEntry& entry, std::error_code& ec)
{
    return reconcile_one(entry, true, ec);
}

void adopt_all(Database& database)
{
    reconcile_all(database, false);
}

bool release_all(Database& database)
{
    return reconcile_all(database, true);
}

namespace {

constexpr char unfinished_prefix[] = ".nrvctld-create-";

// The identifier a made name carries, exactly as unfinished_name writes
// it; none for any other name.
std::optional<Uuid> unfinished_guid(const std::string& name)
{
    const std::size_t prefix = sizeof(unfinished_prefix) - 1;
    Uuid guid;
    if (name.size() <= prefix || name.compare(0, prefix, unfinished_prefix) != 0 || !guid.parse(name.substr(prefix)) ||
        unfinished_name(guid) != name)
        return std::nullopt;
    return guid;
}

// The names in the directory, read through a descriptor of its own.
std::vector<std::string> names_in(const safe_files::descriptor& directory)
{
    // Any account may list an image directory (the web connector lists it),
    // and so hold its lock: it is listed in a bounded step.
    struct stat st {};
    std::error_code unread;
    std::string listed;
    const int fd = directory.get();
    if (!safe_files::status(directory, st, unread) ||
        !bounded::read_text(bounded::directory(st, {}),
                            [fd] { return lines_of("/proc/self/fd/" + std::to_string(fd)); }, listed, unread, {fd}))
        return {};
    return split_lines(listed);
}

bool same_inode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A saved disk's image as the kernel has it: the file its entry's path
// leads to, and the directory and the name it is reached by there.
struct saved_image {
    safe_files::identity file;
    safe_files::identity directory;
    std::string name;
};

// Every saved entry's image that is there. An administrator may have given
// an image any name, one like an unfinished Create's included, so what a
// made name leads to is compared with these by device and inode, never by
// its text. False when one was not looked up in time: what is made there
// then may be its image.
bool saved_images(Database& database, std::vector<saved_image>& saved)
{
    bool all = true;
    for (db::UserEntry* entry : database.get_user_list()) {
        db::DiskEntry& disk = entry->disk();
        if (disk.get_status() == DiskStateInfo::none || !disk_paths::is_normal_absolute(disk.get_path()))
            continue;
        std::error_code unreached;
        struct stat directory {};
        struct stat file {};
        if (name_cache::status(disk_paths::parent_of(disk.get_path()), O_DIRECTORY, 0, directory, unreached) &&
            name_cache::status(disk.get_path(), O_NOFOLLOW, 0, file, unreached)) {
            if (S_ISREG(file.st_mode))
                saved.push_back({{file.st_dev, file.st_ino},
                                 {directory.st_dev, directory.st_ino},
                                 disk_paths::name_of(disk.get_path())});
        } else if (unreached == bounded::held_elsewhere()) {
            nrvl::Logger::warning("The image %s was not looked up in time", disk.get_path());
            all = false;
        }
    }
    return all;
}

bool is_saved_inode(const std::vector<saved_image>& saved, const struct stat& st)
{
    return std::any_of(saved.begin(), saved.end(), [&st](const saved_image& image) {
        return image.file.device == st.st_dev && image.file.inode == st.st_ino;
    });
}

bool is_saved_name(const std::vector<saved_image>& saved, const struct stat& directory, const std::string& name)
{
    return std::any_of(saved.begin(), saved.end(), [&directory, &name](const saved_image& image) {
        return image.directory.device == directory.st_dev && image.directory.inode == directory.st_ino &&
               image.name == name;
    });
}

// The user whose saved entry is the disk that Create was making.
db::UserEntry* claimant(Database& database, const std::string& directory, const Uuid& guid)
{
    for (db::UserEntry* entry : database.get_user_list()) {
        db::DiskEntry& disk = entry->disk();
        if (disk.get_status() != DiskStateInfo::none && disk.guid() == guid &&
            disk_paths::is_normal_absolute(disk.get_path()) && disk_paths::parent_of(disk.get_path()) == directory)
            return entry;
    }
    return nullptr;
}

// The devices over the inode, released as half-set-up devices are; true
// when no loop device over it is left.
bool release_over(kernel_view& view, const struct stat& image, std::error_code& ec)
{
    const auto over = [&view, &image] {
        std::vector<std::string> nodes;
        for (const sys::attached_loop& loop : view.loops) {
            if (sys::status_names_inode(loop.status, image.st_dev, image.st_ino))
                nodes.push_back(loop.node);
        }
        return nodes;
    };
    const std::vector<std::string> loops = over();
    if (loops.empty())
        return true;
    for (const std::string& loop : loops)
        release_half(view, loop, image, nullptr, ec);
    std::error_code reread;
    if (!read_view(view, reread)) {
        if (!ec)
            ec = reread;
        return false;
    }
    return over().empty();
}

// One made name in a root-only image directory; true when it is gone, or
// kept as a saved disk's image.
bool finish_one(Database& database, kernel_view& view, const std::vector<saved_image>& saved,
                const std::string& directory, const safe_files::descriptor& opened, const struct stat& opened_st,
                const std::string& name, const Uuid& guid)
{
    const std::string where = directory + "/" + name;
    struct stat made {};
    std::error_code unreached;
    // A name read from a listing was never looked up: not in the cache.
    if (!name_cache::status_at(opened, directory, name, made, unreached) && unreached == bounded::held_elsewhere()) {
        nrvl::Logger::warning("%s was not looked up in time: left for the next start", where);
        return false;
    }
    if (unreached || !S_ISREG(made.st_mode)) {
        nrvl::Logger::warning("%s is no image of an unfinished disk creation: left alone", where);
        return false;
    }
    const safe_files::identity identity{made.st_dev, made.st_ino};
    // What a saved entry's path leads to is that disk's image, whatever
    // its names: none of them goes but a made name beside the entry's own.
    const bool saved_inode = is_saved_inode(saved, made);
    std::error_code ec;
    if (db::UserEntry* entry = claimant(database, directory, guid)) {
        // Saved: the image is the entry's, at its own name (linked before
        // the save; again here should that name have gone since).
        const std::string own = disk_paths::name_of(entry->disk().get_path());
        struct stat at_own {};
        const bool linked =
            saved_inode || directory_steps::link_at(opened, name, own, ec) || ec == std::errc::file_exists;
        std::error_code unlooked;
        if (linked && own != name && !is_saved_name(saved, opened_st, name) &&
            name_cache::status_at(opened, directory, own, at_own, unlooked) && same_inode(at_own, made)) {
            if (!directory_steps::unlink_if_same_at(opened, name, identity, ec)) {
                nrvl::Logger::warning("Unable to remove %s: %s", where, ec.message());
                return false;
            }
            nrvl::Logger::info("The disk of %s was created before the daemon ended: %s", entry->get_name(),
                               entry->disk().get_path());
            return true;
        }
        // Another file holds the entry's name: what was made is no disk's.
    }
    if (saved_inode) {
        nrvl::Logger::info("%s is the image of a saved disk: kept", where);
        return true;
    }
    if (!release_over(view, made, ec)) {
        nrvl::Logger::warning("The devices over %s, which an unfinished disk creation left, were left alone%s%s", where,
                              ec ? ": " : "", ec ? ec.message() : std::string());
        return false;
    }
    // The image's own name, linked just before a save that never came.
    if (made.st_nlink > 1) {
        for (const std::string& other : names_in(opened)) {
            struct stat st {};
            std::error_code ignored;
            if (other != name && name_cache::status_at(opened, directory, other, st, ignored) && S_ISREG(st.st_mode) &&
                same_inode(st, made))
                directory_steps::unlink_if_same_at(opened, other, identity, ignored);
        }
    }
    if (!directory_steps::unlink_if_same_at(opened, name, identity, ec)) {
        nrvl::Logger::warning("Unable to remove %s: %s", where, ec.message());
        return false;
    }
    nrvl::Logger::info("An unfinished disk creation was removed: %s", where);
    return true;
}

}  // namespace

std::string unfinished_name(const Uuid& guid)
{
    return unfinished_prefix + guid.str();
}

bool finish_creates(Database& database)
{
    std::error_code unread;
    std::vector<std::string> directories = disk_paths::image_directories(unread);
    for (db::UserEntry* entry : database.get_user_list()) {
        db::DiskEntry& disk = entry->disk();
        if (disk.get_status() == DiskStateInfo::none || !disk_paths::is_normal_absolute(disk.get_path()))
            continue;
        const std::string directory = disk_paths::parent_of(disk.get_path());
        if (std::find(directories.begin(), directories.end(), directory) == directories.end())
            directories.push_back(directory);
    }
    kernel_view view;
    view.image_places = directories;
    if (!read_view_logged(view))
        return false;
    std::vector<saved_image> saved;
    if (!saved_images(database, saved)) {
        nrvl::Logger::warning("%s", "What unfinished disk creations left is left for the next start");
        return false;
    }
    bool all = true;
    for (const std::string& directory : directories) {
        // Only root makes names there: a made name is the daemon's own, or
        // an administrator's, who may name an image anything.
        std::error_code unopened;
        struct stat st {};
        if (!name_cache::reach(directory, O_DIRECTORY, 0, unopened)) {
            if (unopened == bounded::held_elsewhere()) {
                nrvl::Logger::warning("The image directory %s was not looked up in time: what an unfinished disk "
                                      "creation left there is left for the next start",
                                      directory);
                all = false;
            }
            continue;
        }
        const safe_files::descriptor opened = safe_files::open_directory(directory, unopened);
        if (!opened || !safe_files::status(opened, st, unopened) || !disk_paths::is_root_only(st))
            continue;
        // Names are linked and removed here in bounded steps: any account
        // may list the directory. None is looked at while one given up on
        // waits for its lock.
        std::error_code held;
        if (!directory_steps::free_to_look_in(opened, held)) {
            nrvl::Logger::warning("The image directory %s is held by another process: what an unfinished disk "
                                  "creation left there is left for the next start",
                                  directory);
            all = false;
            continue;
        }
        for (const std::string& name : names_in(opened)) {
            if (const std::optional<Uuid> guid = unfinished_guid(name)) {
                if (!finish_one(database, view, saved, directory, opened, st, name, *guid))
                    all = false;
            }
        }
    }
    return all;
}

void keep_images_for_root(Database& database)
{
    for (db::UserEntry* entry : database.get_user_list()) {
        const std::string& path = entry->disk().get_path();
        struct stat found {};
        std::error_code ec;
        if (entry->disk().get_status() == DiskStateInfo::none || !disk_paths::check_image(path, found, ec))
            continue;
        if (!disk_paths::keep_image_for_root(path, found, ec))
            nrvl::Logger::warning("Unable to keep the image %s for root alone: %s", path, ec.message());
    }
}

}  // namespace disk_reconcile
