#include "mount_ops.h"

#include <glib.h>
#include <libmount/libmount.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "foundation/fs_types.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/nrvpath.h"
#include "foundation/os.h"
#include "foundation/spawn_error.h"
#include "foundation/spawner.h"
#include "mount_table.h"

namespace sys {

namespace {

// A process found on the disk, held by a pidfd taken before its user ids
// are read: its number cannot pass to another process between that check
// and a signal.
class found_process {
public:
    explicit found_process(int fd) : m_fd(fd) {}
    found_process(const found_process&) = delete;
    found_process& operator=(const found_process&) = delete;
    found_process(found_process&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    found_process& operator=(found_process&&) = delete;
    ~found_process()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    int fd() const { return m_fd; }
    bool signal(int number) const { return ::syscall(SYS_pidfd_send_signal, m_fd, number, nullptr, 0) == 0; }

private:
    int m_fd;
};

// The real, effective, saved and file-system user ids of "/proc/<pid>/status".
bool read_uids(int32_t pid, std::array<uid_t, 4>& uids)
{
    std::ifstream status(std::string(nrvpath::proc_dir) + "/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        std::istringstream values(line.substr(4));
        for (uid_t& uid : uids) {
            if (!(values >> uid))
                return false;
        }
        return true;
    }
    return false;
}

// What one scan found on the disk: the owner's processes, held, and the
// others, by number. Only a process whose every user id is the owner's is
// the owner's: one with any other (a set-user program she started, a
// service she handed a descriptor to, root acting for her a moment) works
// with another account's rights and is none of hers to end. Never init,
// never the daemon.
struct on_disk {
    std::vector<found_process> owners;
    std::vector<std::pair<int32_t, std::array<uid_t, 4>>> others;
};

on_disk scan(const std::string& device, uid_t owner, std::error_code& ec)
{
    on_disk found;
    const pid_t self = ::getpid();
    for (int32_t pid : os::get_pid_list(device, ec)) {
        if (pid <= 1 || pid == self)
            continue;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0)
            continue;
        found_process process(fd);
        std::array<uid_t, 4> uids{};
        // Read while the process is known to be there, so the ids are its
        // own and not those of a process that took the number after it.
        const bool read = read_uids(pid, uids);
        if (!read || !process.signal(0))
            continue;
        if (std::all_of(uids.begin(), uids.end(), [owner](uid_t uid) { return uid == owner; }))
            found.owners.push_back(std::move(process));
        else
            found.others.emplace_back(pid, uids);
    }
    return found;
}

void signal_all(const std::vector<found_process>& processes, int signal)
{
    for (const found_process& process : processes)
        process.signal(signal);
}

// SIGKILL is not caught, but the killed process still has to run to drop
// its hold on the mount: its pidfd turns readable once it has (its
// descriptors, directories and mappings are gone by then). The next scan
// goes ahead right after, or after a second for one stuck in the kernel.
void wait_for_exit(const std::vector<found_process>& processes)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(1);
    for (const found_process& process : processes) {
        pollfd exited{process.fd(), POLLIN, 0};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0 || ::poll(&exited, 1, static_cast<int>(left.count())) != -1 || errno != EINTR)
                break;
        }
    }
}

// "pid (uids real/effective/saved/file-system)", comma-separated.
std::string listed(const std::vector<std::pair<int32_t, std::array<uid_t, 4>>>& others)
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
    mnt_context_set_target(context, target.c_str());
    const int result = mnt_context_umount(context);
    mnt_free_context(context);
    return result;
}

uid_t owner_of(const std::string& login)
{
    // A login that names no account reads as 0; and root's processes are
    // the system's own, which no disk owns.
    const uid_t uid = os::get_user_id(login).first;
    return uid == 0 ? no_owner : uid;
}

bool force_unmount(const std::string& device, const std::string& target, uid_t owner, std::error_code& ec)
{
    if (!check_mounted_device(device, target, ec))
        return false;
    signal_all(scan(device, owner, ec).owners, SIGTERM);
    // A process may start a child inside the disk after a scan and before
    // it is killed: each round kills what the scan finds now, until it
    // finds nothing. Whatever the first scan after SIGTERM finds is killed,
    // however long that scan took; the rounds after it are bounded, as a
    // process stuck in the kernel may never let go, but long enough for a
    // loaded machine to get through a few scans.
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    on_disk found;
    for (;;) {
        found = scan(device, owner, ec);
        if (found.owners.empty())
            break;
        signal_all(found.owners, SIGKILL);
        if (!deadline)
            deadline = clock::now() + std::chrono::seconds(10);
        wait_for_exit(found.owners);
        if (clock::now() >= *deadline)
            break;
    }
    // Others' processes are left running: the disk stays busy, and the
    // unmount says so.
    if (!found.others.empty())
        nrvl::Logger::warning("Processes that are not wholly the owner's use the disk on %s and are left running: %s",
                              target, listed(found.others));
    const int result = unmount(target);
    if (result == 0) {
        return true;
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
    if (!names_an_entry(type)) {
        return false;
    }
    const std::vector<std::string> types = get_supported_fs_list(nrvpath::sbin_dir);
    return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace sys
