#include "mount_ops.h"

#include <glib.h>
#include <libmount/libmount.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "foundation/fs_types.h"
#include "foundation/i18n.h"
#include "foundation/nrvpath.h"
#include "foundation/os.h"
#include "foundation/spawn_error.h"
#include "foundation/spawner.h"
#include "mount_table.h"

namespace sys {

namespace {

// Who may be signalled: never init, never the daemon, never a value that
// kill() reads as a group or as everyone.
std::vector<int32_t> signallable(std::vector<int32_t> pids)
{
    const pid_t self = ::getpid();
    std::erase_if(pids, [self](int32_t pid) { return pid <= 1 || pid == self; });
    return pids;
}

void signal_all(const std::vector<int32_t>& pids, int signal)
{
    for (int32_t pid : pids) {
        ::kill(pid, signal);
    }
}

// True once the process is gone or a zombie: by then the kernel has released
// its working directory, descriptors and mappings.
bool has_let_go(int32_t pid)
{
    std::ifstream stat(std::string(nrvpath::proc_dir) + "/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat.is_open() || !std::getline(stat, text)) {
        return true;
    }
    // "pid (comm) S ...": the state follows the last ")", as comm may hold
    // anything.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
        return true;
    }
    const char state = text[close + 2];
    return state == 'Z' || state == 'X';
}

// SIGKILL is not caught, but the killed process still has to run to drop its
// hold on the mount. The unmount goes ahead right after it has, or after a
// second for one stuck in the kernel, so it does not lose the race with the
// exit and leave the disk behind read-only.
void wait_for_exit(const std::vector<int32_t>& pids)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(1);
    for (int32_t pid : pids) {
        while (!has_let_go(pid) && clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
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

bool force_unmount(const std::string& device, const std::string& target, std::error_code& ec)
{
    if (!check_mounted_device(device, target, ec)) {
        return false;
    }
    signal_all(signallable(os::get_pid_list(device, ec)), SIGTERM);
    // A process may start a child inside the disk after the list was taken
    // and before it is killed: each round kills what the scan finds now,
    // until it finds nothing. The rounds are bounded, as a process stuck in
    // the kernel may never let go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        const std::vector<int32_t> stayed = signallable(os::get_pid_list(device, ec));
        if (stayed.empty() || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        signal_all(stayed, SIGKILL);
        wait_for_exit(stayed);
    }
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
