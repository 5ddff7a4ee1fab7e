#include "mount_ops.h"

#include <glib.h>
#include <libmount/libmount.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "foundation/fs_types.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/nrvpath.h"
#include "foundation/os.h"
#include "foundation/spawn_error.h"
#include "foundation/spawner.h"
#include "mount_table.h"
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

bool names_an_entry(const std::string& type)
{
    return !type.empty() && type != "." && type != ".." && type.find('/') == std::string::npos &&
           type.find('\0') == std::string::npos;
}

}  // namespace

// The flags every disk is mounted with.
constexpr unsigned long disk_flags = MS_NOSUID | MS_NODEV | MS_DIRSYNC;

int mount(const std::string& source, const std::string& target, const std::string& type)
{
    libmnt_context* context = mnt_new_context();
    if (context == nullptr) {
        return ENOMEM;
    }
    // A helper runs as root on a device whose bytes the disk's user wrote,
    // and answers for the file system as it likes (a FUSE helper takes a
    // chown of the root and keeps nothing): the kernel's own file systems
    // alone are the daemon's.
    mnt_context_disable_helpers(context, 1);
    mnt_context_set_fstype(context, type.c_str());
    mnt_context_set_source(context, source.c_str());
    mnt_context_set_mflags(context, disk_flags);
    // The super-block's own reaction to an error is its user's to set
    // (panic among them), and its metadata are bytes she may have had a
    // hand in: an ext2/3/4 disk goes read-only instead.
    if (type == "ext2" || type == "ext3" || type == "ext4")
        mnt_context_set_options(context, "errors=remount-ro");
    mnt_context_set_target(context, target.c_str());
    const int result = mnt_context_mount(context);
    mnt_free_context(context);
    return result;
}

// Three tries back to back: plain, then a read-only remount of a busy file
// system (so nothing more is written to a disk that is being taken away),
// then plain again for the result.
//
// The remount is ours, not libmount's read-only fallback: that one remounts
// with MS_RDONLY alone, which drops nosuid and nodev from the mount and
// would leave a user's own file system with working set-uid programs and
// device nodes; and its quick lookup by statfs() skips the fallback
// altogether.
int unmount(const std::string& target)
{
    libmnt_context* context = mnt_new_context();
    if (context == nullptr) {
        return ENOMEM;
    }
    mnt_context_disable_helpers(context, 1);
    if (mnt_context_set_target(context, target.c_str()) != 0) {
        mnt_free_context(context);
        return ENOMEM;
    }
    const int first = mnt_context_umount(context);
    if (first == 0) {
        mnt_free_context(context);
        return 0;
    }
    if (first == EBUSY) {
        std::error_code ignored;
        if (const auto mounted = find_mount(target, ignored)) {
            ::mount(mounted->source.c_str(), target.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | disk_flags, nullptr);
        }
    }
    mnt_reset_context(context);
    mnt_context_disable_helpers(context, 1);
    mnt_context_set_target(context, target.c_str());
    const int result = mnt_context_umount(context);
    mnt_free_context(context);
    return result;
}

namespace {

// Whether the mount on top at target is the one with that id.
bool on_top(const std::string& target, int id, std::error_code& ec)
{
    const std::optional<mount_entry> top = find_mount(target, ec);
    return !ec && top && top->id == id;
}

}  // namespace

bool unmount_own(const std::string& target, int id, std::error_code& ec)
{
    std::error_code unread;
    if (!on_top(target, id, unread)) {
        ec = unread ? unread : std::error_code(EBUSY, std::generic_category());
        return false;
    }
    if (unmount(target) == 0 || !on_top(target, id, unread)) {
        if (!unread)
            return true;
        ec = unread;
        return false;
    }
    // Busy: it went read-only on the way; nothing new enters it now.
    if (::umount2(target.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

uid_t owner_of(const std::string& login)
{
    // A login that names no account reads as 0; and root's processes are
    // the system's own, which no disk owns.
    const uid_t uid = os::get_user_id(login).first;
    return uid == 0 ? no_owner : uid;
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
    if (!check_mounted_device(device, target, ec, taken))
        return false;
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
    const int result = unmount(target);
    if (result == 0) {
        return true;
    }
    if (result == EBUSY) {
        for (const std::string& line : listed_lines(ended.on_disk))
            nrvl::Logger::warning("The owner's processes still on the disk on %s: %s", target, line);
    }
    ec.assign(result > 0 ? result : 0, std::generic_category());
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
    Spawner spawner(program);
    spawner.argv({device.c_str(), "-q"})
        .envp({mkfs_path_env, mkfs_lang_env})
        .setflags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    GError* error = nullptr;
    if (!spawner.spawn_sync(&error)) {
        ec.assign(spawn_errno(error), std::generic_category());
        g_clear_error(&error);
        return false;
    }
    const auto [how, value] = spawner.get_exit_status();
    if (how == Spawner::SignalType::exited) {
        if (value == 0) {
            return true;
        }
        // The program's own status, not an errno: mkfs.cramfs ending with
        // 16 is no busy device.
        ec.assign(value, mkfs_category());
        return false;
    }
    // Killed or stopped: the device holds whatever the program got to write.
    ec.assign(EIO, std::generic_category());
    return false;
}

std::vector<std::string> get_supported_fs_list(const std::string& directory)
{
    return fs_types::list(directory);
}

bool check_support_fs(const std::string& type)
{
    return names_an_entry(type) && fs_types::offered(nrvpath::sbin_dir, type);
}

}  // namespace sys
