#include "mount_ops.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "account_lookup.h"
#include "bounded_step.h"
#include "foundation/fs_types.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/nrvpath.h"
#include "mount_table.h"
#include "name_cache.h"
#include "owner_scan.h"
#include "process_ending.h"

namespace sys {

namespace {

// "pid (uids real/effective/saved/file-system)", comma-separated.
std::string listed(const std::vector<std::pair<int32_t, user_ids>>& others)
{
    std::string text;
    for (const auto& [pid, uids] : others) {
        text += (text.empty() ? "" : ", ") + std::to_string(pid) + " (uids ";
        for (std::size_t i = 0; i < uids.size(); ++i)
            text += (i == 0 ? "" : "/") + std::to_string(uids[i]);
        text += ")";
    }
    return text;
}

std::string listed(const std::vector<int32_t>& pids)
{
    std::string text;
    for (const int32_t pid : pids)
        text += (text.empty() ? "" : ", ") + std::to_string(pid);
    return text;
}

// "pid (command)", comma-separated, a line for every so many: thousands of
// them stay readable lines of the log.
std::vector<std::string> listed_lines(const std::vector<std::pair<int32_t, std::string>>& processes)
{
    constexpr std::size_t per_line = 64;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        if (i % per_line == 0)
            lines.emplace_back();
        lines.back() +=
            (i % per_line == 0 ? "" : ", ") + std::to_string(processes[i].first) + " (" + processes[i].second + ")";
    }
    return lines;
}

// Whether the ending looked at every process and left none of the owner's
// on the disk: signalled and not ended, not answering, or not reached.
bool none_of_the_owners_left(const ending_outcome& ended)
{
    return !ended.error && !ended.cut_short && ended.on_disk.empty() && ended.left.empty() &&
           ended.unanswered.empty() && ended.unreached.empty();
}

bool names_an_entry(const std::string& type)
{
    return !type.empty() && type != "." && type != ".." && type.find('/') == std::string::npos &&
           type.find('\0') == std::string::npos;
}

int last_errno()
{
    return errno != 0 ? errno : EIO;
}

bool fails(std::error_code& ec)
{
    ec.assign(last_errno(), std::generic_category());
    return false;
}

// The mount id of what the descriptor is on; -1 when the kernel does not
// say.
int mount_id_of(int fd)
{
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0 ||
        (st.stx_mask & STATX_MNT_ID) == 0)
        return -1;
    return static_cast<int>(st.stx_mnt_id);
}

// A path descriptor of the root of the mount on top at target, when that
// is the mount with the id: only a path, and a look at it that asks the
// kernel's cache alone, so that a file system on top whose server never
// answers cannot hold the daemon. -1 with generic EBUSY when another mount
// is on top.
int proven_top(const std::string& target, int id, std::error_code& ec)
{
    const int fd = ::open(target.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fails(ec);
        return -1;
    }
    if (mount_id_of(fd) != id) {
        ::close(fd);
        ec.assign(EBUSY, std::generic_category());
        return -1;
    }
    return fd;
}

// Whether the kernel's table still has the mount proven: its id on its
// directory with its numbers. The id alone proves nothing once the mount
// went: the kernel hands ids out lowest-free, and the one it freed may go
// at once to any mount made meanwhile in this namespace (another account's
// FUSE mount through fusermount3, an automount). An unreadable table counts
// as having it.
bool still_there(const mount_entry& proven)
{
    std::error_code unread;
    const std::vector<mount_entry> table = read_mount_table(unread);
    return unread || std::any_of(table.begin(), table.end(), [&proven](const mount_entry& m) {
               return m.id == proven.id && m.mount_point == proven.mount_point && m.major == proven.major &&
                      m.minor == proven.minor;
           });
}

// What an unmount of the mount proven may wait on: its file system, by its
// disk's device when it is given, else by the mount's own numbers (a
// device's, or btrfs's own for that file system).
bounded::waits_on ending_of(const mount_entry& proven, dev_t disk)
{
    return bounded::file_system(disk != 0 ? disk : makedev(proven.major, proven.minor));
}

// The file system of the mount proven on top at target (proof, a path
// descriptor of its root) written out to its device, before anything may
// end it. Its end writes it too, but under its super-block's lock taken
// for writing, which waits while another account holds that lock for
// reading (a quota query of the device into a page that never comes); and
// the kernel's own writeback passes over a file system whose lock a writer
// waits for. What its owner wrote last would then stay in memory alone,
// after she was told her disk was unmounted. syncfs takes the lock only
// for reading, which such a query leaves free while no writer waits.
//
// It runs bounded on the file system, on the root reopened from the proof
// inside the step (syncfs takes no path descriptor; nothing is looked up
// by name). One not done in time, a writer waiting on the lock before it,
// is given up on, and nothing is unmounted: "nrvctl" 8214. Its late effect
// is the write-out alone; while it waits, no other step on the file system
// starts (the next request answers busy), and the mount stays where the
// next request finds it. A write-out that fails is logged and the unmount
// goes on: the file system's end fails to write the same way, and a disk
// whose device fails must still go.
std::error_code write_out(const std::string& target, int proof, const mount_entry& proven, dev_t disk)
{
    const bounded::result r = bounded::run(ending_of(proven, disk), {proof}, [proof](int&) {
        const int root = ::openat(proof, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (root < 0)
            return last_errno();
        const int error = ::syncfs(root) == 0 ? 0 : last_errno();
        ::close(root);
        return error;
    });
    switch (r.how) {
    case bounded::outcome::done:
        if (r.error != 0)
            nrvl::Logger::warning("The file system on %s was not written out: %s", target,
                                  std::error_code(r.error, std::generic_category()).message());
        return {};
    case bounded::outcome::late:
        nrvl::Logger::warning("The file system on %s was not written out in time: another process holds its lock; "
                              "it stays mounted",
                              target);
        break;
    case bounded::outcome::busy:
    case bounded::outcome::failed:
        break;
    }
    return bounded::error_of(r);
}

// One umount2 of the mount proven on top, once its file system is written
// out; its errno, or 0 once the mount is gone from the table. The
// descriptor of the proof is closed before the call, since it holds the
// mount busy itself; what comes on top in between is what the call takes,
// and the read-back then finds the mount still there: EBUSY.
//
// The call runs bounded (bounded_step.h): the last unmount of a file system
// ends it on the way back from the call, which waits for the super-block's
// lock, and any account may hold that lock for reading as long as it likes
// (a quota query of the device into a page that never comes). A call that
// does not answer in time is read back all the same: a mount gone from the
// table is off the directory, while its file system ends whenever the lock
// comes free, holding its devices until then (disk_devices::unmounted keeps
// them); a mount still there is EBUSY. A step of the same file system
// still waiting answers "nrvctl" 8214 (held_elsewhere), and nothing is
// tried.
std::error_code unmount_proven(const std::string& target, const mount_entry& proven, int flags, dev_t disk)
{
    std::error_code refused;
    const int proof = proven_top(target, proven.id, refused);
    if (proof < 0)
        return refused;
    const std::error_code unwritten = write_out(target, proof, proven, disk);
    ::close(proof);
    if (unwritten)
        return unwritten;
    const char* path = target.c_str();
    const bounded::result r = bounded::run(ending_of(proven, disk), [path, flags](int&) {
        return ::umount2(path, flags | UMOUNT_NOFOLLOW) == 0 ? 0 : last_errno();
    });
    switch (r.how) {
    case bounded::outcome::done:
        if (r.error != 0)
            return {r.error, std::generic_category()};
        break;
    case bounded::outcome::late:
        if (!still_there(proven)) {
            nrvl::Logger::warning("The file system unmounted from %s has not ended in time: another process holds "
                                  "its lock; it ends once that lets go, and holds its devices until then",
                                  target);
            return {};
        }
        return {EBUSY, std::generic_category()};
    case bounded::outcome::busy:
    case bounded::outcome::failed:
        return bounded::error_of(r);
    }
    return still_there(proven) ? std::error_code(EBUSY, std::generic_category()) : std::error_code();
}

// The mount proven on top made read-only, that mount alone: the file
// system underneath stays as it is for every other mount of it.
void make_read_only(const std::string& target, int id)
{
    std::error_code ignored;
    const owned_fd proof(proven_top(target, id, ignored));
    if (proof.get() < 0)
        return;
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(proof.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) != 0)
        nrvl::Logger::warning("The busy mount on %s could not be made read-only: %s", target,
                              std::error_code(errno, std::generic_category()).message());
}

}  // namespace

namespace {

// A reference to a file system that is given up (a mount made apart and
// not attached, the context that made it): the last one ends the file
// system, which waits for its super-block's lock, and any account may hold
// that (a quota query of the device). It goes in a bounded step of its own,
// waiting on the disk's file system, never on the daemon's thread.
void let_go_of(owned_fd held, dev_t disk)
{
    if (!held)
        return;
    const int number = held.get();
    const bounded::result r = bounded::run_giving(bounded::file_system(disk), std::move(held), [number](int&) {
        // The file system's end runs on the way back from this call.
        return ::close(number) == 0 ? 0 : last_errno();
    });
    if (r.how != bounded::outcome::done)
        nrvl::Logger::warning("A file system given up on has not ended in time: %s", bounded::error_of(r).message());
}

// The file system of source made and mounted apart from every directory:
// the mount's descriptor, or -1 with the errno of the step that failed.
// fsopen takes no helper program: the kernel's own file systems alone are
// the daemon's. A helper runs as root on a device whose bytes the disk's
// user wrote, and answers for the file system as it likes (a FUSE helper
// takes a chown of the root and keeps nothing). Plain calls only: it also
// runs as a bounded step, in a child. A context that made a file system
// but no mount of it is left in `made_only` for its caller to let go of.
int make_mount(const char* source, const char* type, bool ext, int& error, owned_fd& made_only)
{
    owned_fd context(::fsopen(type, FSOPEN_CLOEXEC));
    // The super-block's own reaction to an error is its user's to set
    // (panic among them), and its metadata are bytes she may have had a
    // hand in: an ext2/3/4 disk goes read-only instead.
    if (!context || ::fsconfig(context.get(), FSCONFIG_SET_STRING, "source", source, 0) != 0 ||
        ::fsconfig(context.get(), FSCONFIG_SET_FLAG, "dirsync", nullptr, 0) != 0 ||
        (ext && ::fsconfig(context.get(), FSCONFIG_SET_STRING, "errors", "remount-ro", 0) != 0) ||
        ::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
        error = last_errno();
        return -1;
    }
    const int made = ::fsmount(context.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
    if (made < 0) {
        error = last_errno();
        made_only = std::move(context);
    }
    return made;
}

bool is_ext(const std::string& type)
{
    return type == "ext2" || type == "ext3" || type == "ext4";
}

// The mount made apart, its root readied, attached on target. A mount not
// attached is let go of off the thread.
bool attach(owned_fd made, const std::string& target, const root_preparation& prepare, dev_t disk, std::error_code& ec)
{
    if (prepare) {
        // The mount belongs to no directory yet: this descriptor is the
        // only way into it through this mount. It goes before the mount is
        // let go of: the last reference must be the child's.
        owned_fd root(::openat(made.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::error_code refused;
        if (!root)
            fails(refused);
        else if (!prepare(root.get(), refused) && !refused)
            refused.assign(EPERM, std::generic_category());
        root.reset();
        if (refused) {
            ec = refused;
            let_go_of(std::move(made), disk);
            return false;
        }
    }
    if (::move_mount(made.get(), "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
        fails(ec);
        let_go_of(std::move(made), disk);
        return false;
    }
    return true;
}

// The numbers of the block device a node names; 0 when it names none.
dev_t device_of(const std::string& node)
{
    const std::optional<dev_t> numbers = block_device_number(node);
    return numbers ? *numbers : 0;
}

}  // namespace

bool mount(const std::string& source, const std::string& target, const std::string& type,
           const root_preparation& prepare, std::error_code& ec)
{
    return mount_live(source, target, type, device_of(source), prepare, ec);
}

bool mount_live(const std::string& source, const std::string& target, const std::string& type, dev_t disk,
                const root_preparation& prove, std::error_code& ec)
{
    // The file system is read as it is mounted, its bytes its user's to
    // have chosen (an ext4 that asks its mounter to wait for another host's
    // claim to lapse, for hours); a live one is looked up under its lock.
    // Either way the mount is made in a bounded step, and only its
    // descriptor comes back.
    const char* node = source.c_str();
    const char* kind = type.c_str();
    const bool ext = is_ext(type);
    bounded::result r = bounded::run(bounded::file_system(disk), [node, kind, ext](int& handed) {
        int error = 0;
        owned_fd made_only;
        handed = make_mount(node, kind, ext, error, made_only);
        return handed < 0 ? error : 0;
    });
    if (!r.succeeded() || !r.handed) {
        if (r.how == bounded::outcome::late)
            nrvl::Logger::warning("The file system of %s was not mounted in time for %s: another process holds its "
                                  "lock, or it waits as its bytes ask; nothing is mounted",
                                  source, target);
        ec = r.succeeded() ? std::error_code(EIO, std::generic_category()) : bounded::error_of(r);
        return false;
    }
    return attach(std::move(r.handed), target, prove, disk, ec);
}

int mount(const std::string& source, const std::string& target, const std::string& type)
{
    std::error_code ec;
    return mount(source, target, type, {}, ec) ? 0 : ec.value();
}

// Three tries back to back: plain, then a read-only remount of a busy
// mount (so nothing more is written through it to a disk that is being
// taken away), then plain again for the result.
std::error_code unmount(const std::string& target, const mount_entry& proven, dev_t disk)
{
    const std::error_code first = unmount_proven(target, proven, 0, disk);
    if (first != std::errc::device_or_resource_busy)
        return first;
    make_read_only(target, proven.id);
    return unmount_proven(target, proven, 0, disk);
}

int unmount(const std::string& target)
{
    std::error_code unread;
    const std::optional<mount_entry> top = find_mount(target, unread);
    if (unread)
        return unread.value();
    if (!top)
        return EINVAL;
    const std::error_code result = unmount(target, *top);
    if (!result)
        return 0;
    return result.category() == std::generic_category() ? result.value() : EBUSY;
}

std::error_code try_unmount(const std::string& target, const mount_entry& proven, dev_t disk)
{
    return unmount_proven(target, proven, 0, disk);
}

bool detach(const std::string& target, const mount_entry& proven, std::error_code& ec, dev_t disk)
{
    const std::error_code result = unmount_proven(target, proven, MNT_DETACH, disk);
    if (!result)
        return true;
    ec = result;
    return false;
}

std::optional<uid_t> owner_of(const std::string& login, std::error_code& ec)
{
    // Root's processes are the system's own, which no disk owns.
    uid_t uid = 0;
    gid_t gid = 0;
    std::error_code unknown;
    if (account_lookup::id_of(login, uid, gid, unknown))
        return uid == 0 ? no_owner : uid;
    if (unknown != std::errc::no_such_file_or_directory) {
        nrvl::Logger::warning("The account %s was not looked up (%s): whose the processes on its disk are is not "
                              "known",
                              login, unknown.message());
        ec = unknown;
        return std::nullopt;
    }
    nrvl::Logger::warning("The account %s was not found: its processes are not looked for", login);
    return no_owner;
}

uid_t owner_or_none(const std::string& login)
{
    std::error_code unknown;
    const std::optional<uid_t> owner = owner_of(login, unknown);
    return owner ? *owner : no_owner;
}

bool force_unmount(const std::string& device, const std::string& target, uid_t owner, std::error_code& ec,
                   mount_entry* taken)
{
    if (!check_mounted_device(device, target, ec))
        return false;
    return unmount_ended(device, target, end_processes(device, owner), ec, taken);
}

bool unmount_ended(const std::string& device, const std::string& target, const ending_outcome& ended,
                   std::error_code& ec, mount_entry* taken)
{
    // The mount may have changed while the processes were ended.
    mount_entry proven;
    if (!check_mounted_device(device, target, ec, &proven))
        return false;
    if (taken != nullptr)
        *taken = proven;
    if (ended.error)
        ec = ended.error;
    // Others' processes are left running, and so are those the scan could
    // not make out: the disk stays busy, and the unmount says so.
    if (!ended.others.empty())
        nrvl::Logger::warning("Processes that are not wholly the owner's use the disk on %s and are left running: %s",
                              target, listed(ended.others));
    if (!ended.unanswered.empty())
        nrvl::Logger::warning("Processes whose files did not answer in time count as using the disk on %s: %s", target,
                              listed(ended.unanswered));
    if (ended.cut_short)
        nrvl::Logger::warning("The owner's processes were not all looked at in time for the disk on %s", target);
    if (!ended.left.empty())
        nrvl::Logger::warning("The owner's processes signalled for the disk on %s have not ended: %s", target,
                              listed(ended.left));
    if (!ended.unreached.empty())
        nrvl::Logger::warning("The owner's processes on the disk on %s could not be signalled, no descriptor of theirs "
                              "reached the daemon: %s",
                              target, listed(ended.unreached));
    const std::optional<dev_t> numbers = block_device_number(device);
    const dev_t disk = numbers ? *numbers : 0;
    const std::error_code first = unmount_proven(target, proven, 0, disk);
    if (!first)
        return true;
    const bool busy = first == std::errc::device_or_resource_busy;
    if (busy && none_of_the_owners_left(ended)) {
        nrvl::Logger::info("Nothing of the owner's uses the disk on %s any more, yet it is busy: it is taken off the "
                           "directory, and its file system lives on for what still holds it",
                           target);
        std::error_code detached;
        if (detach(target, proven, detached, disk))
            return true;
        ec = detached;
        return false;
    }
    const std::error_code result = busy ? unmount(target, proven, disk) : first;
    if (!result)
        return true;
    if (result == std::errc::device_or_resource_busy) {
        for (const std::string& line : listed_lines(ended.on_disk))
            nrvl::Logger::warning("The owner's processes still on the disk on %s: %s", target, line);
    }
    ec = result;
    return false;
}

namespace {

// No table can list every exit status, so the message carries the number.
class mkfs_error_category : public std::error_category {
public:
    const char* name() const noexcept override { return "mkfs"; }
    std::string message(int value) const override
    {
        if (value == 0)
            return foundation::tr("Success");
        return foundation::tr("The file-system program ended with exit status ") + std::to_string(value);
    }
};

// What a file-system program may wait on: one given up on at a time.
const bounded::waits_on formats{"file-system programs", {}};

}  // namespace

const std::error_category& mkfs_category()
{
    static const mkfs_error_category category;
    return category;
}

bool mkfs(const std::string& device, const std::string& type, std::error_code& ec)
{
    if (!names_an_entry(type)) {
        ec.assign(EINVAL, std::generic_category());
        return false;
    }
    const std::string program = nrvpath::mkfs_prefix + type;
    // The program reads the mount table and looks up what each mount names
    // as its source (mkfs.btrfs does), a path any account chooses for a
    // mount of its own: a look-up that may wait on a directory's lock that
    // account holds. It runs bounded, as a step does.
    int status = -1;
    const bounded::result r =
        bounded::run_program(formats, {program, device, "-q"}, {mkfs_path_env, mkfs_lang_env}, format_bound, status);
    if (r.how == bounded::outcome::failed) {
        ec.assign(r.error, std::generic_category());
        return false;
    }
    if (r.how != bounded::outcome::done) {
        nrvl::Logger::warning("%s on %s %s: it waits on a lock another process holds", program, device,
                              r.how == bounded::outcome::late
                                  ? "did not end in time and was given up on"
                                  : "was not run while an earlier one is still given up on");
        ec = bounded::error_of(r);
        return false;
    }
    if (status == 0)
        return true;
    if (status > 0) {
        // The program's own status, not an errno: mkfs.cramfs ending with
        // 16 is no busy device.
        ec.assign(status, mkfs_category());
        return false;
    }
    // Killed or stopped: the device holds whatever the program got to write.
    ec.assign(EIO, std::generic_category());
    return false;
}

bool formats_free(std::error_code& ec)
{
    if (!bounded::waiting(formats))
        return true;
    ec = bounded::held_elsewhere();
    return false;
}

std::vector<std::string> get_supported_fs_list(const std::string& directory)
{
    return fs_types::list(directory);
}

bool check_support_fs(const std::string& type, std::error_code& ec)
{
    if (!names_an_entry(type) || !fs_types::allowed(type))
        return false;
    // "/sbin" and the directory it leads to are every account's to list:
    // the program's name is reached from the cache or in a bounded step.
    struct stat program {};
    std::error_code unreached;
    if (name_cache::status(std::string(nrvpath::sbin_dir) + "/mkfs." + type, O_NOFOLLOW, 0, program, unreached))
        return true;
    if (unreached == bounded::held_elsewhere())
        ec = unreached;
    return false;
}

}  // namespace sys
