/*
 * Finds the processes that use a block device, from the text of kernel files. get_pid_list reads
 * the device's numbers under the sys block directory and then the mount table. It keeps the mounts
 * whose device field matches, plus btrfs mounts that mount_devices::is_btrfs_on proves lie on the
 * device. It then checks each numeric /proc entry's cwd, root, open descriptors and memory maps
 * against that set. The detail parsers only read the text they are given, so they can be fed
 * sample texts directly.
 */
#include "proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "foundation/defer.h"
#include "foundation/fio.h"
#include "foundation/mount_devices.h"
#include "foundation/nrvpath.h"
#include "foundation/os.h"

namespace os::detail {

namespace {

// Calls fn with each line of text (without its "\n") until fn returns true.
template <typename Fn>
bool any_line(std::string_view text, Fn fn)
{
    // Example: "a\nb" visits "a" then "b"; "a\n" visits only "a", since the loop stops once
    // nothing is left, and empty text visits nothing and returns false.
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (fn(line)) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return false;
}

// The fields of a line separated by any of separators; runs of separators
// count as one.
std::vector<std::string_view> fields(std::string_view line, std::string_view separators)
{
    // Example: "  a  b " with separator " " gives {"a", "b"}; a line of only separators gives an
    // empty vector. The views point into line, so they live only as long as its text.
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        pos = line.find_first_not_of(separators, pos);
        if (pos == std::string_view::npos) {
            break;
        }
        std::size_t end = line.find_first_of(separators, pos);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        out.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// The whole text must be a number: "12x", a leading space or '+', an overflowing value, and for
// unsigned T a "-1", all return false.
template <typename T>
bool to_number(std::string_view text, T& value, int base = 10)
{
    if (text.empty()) {
        return false;
    }
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Length is not bounded here; a run of digits too long for the target type is caught later by
// to_number's overflow check.
bool is_digits(const char* name)
{
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

// "/dev/sda" gives "sda" and "sda" is returned unchanged; "/dev/mapper/x" gives "mapper/x".
std::string device_name(const std::string& device)
{
    static constexpr std::string_view prefix = "/dev/";
    if (device.compare(0, prefix.size(), prefix) == 0) {
        return device.substr(prefix.size());
    }
    return device;
}

bool parse_device_numbers(std::string_view text, int32_t& major, int32_t& minor)
{
    // Trailing CR/LF is stripped so "8:16\n" parses as 8 and 16; "8:" fails because an empty minor
    // does not convert.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    return to_number(text.substr(0, colon), major) && to_number(text.substr(colon + 1), minor);
}

std::vector<device_mount> find_mounts(std::string_view mountinfo, std::string_view majmin)
{
    std::vector<device_mount> found;
    // Mountinfo fields are: id, parent id, major:minor, root, mount point. The match is textual,
    // so majmin must be written exactly as the kernel writes it, e.g. "8:1". The callback returns
    // false so that every line is visited.
    any_line(mountinfo, [&](std::string_view line) {
        auto f = fields(line, " ");
        int32_t id = -1;
        if (f.size() >= 5 && f[2] == majmin && to_number(f[0], id)) {
            found.push_back({id, unescape_mount_field(f[4])});
        }
        return false;
    });
    return found;
}

std::vector<typed_mount> find_mounts_of_type(std::string_view mountinfo, std::string_view type)
{
    std::vector<typed_mount> found;
    any_line(mountinfo, [&](std::string_view line) {
        auto f = fields(line, " ");
        // Fields 0 to 5 are fixed, and optional fields start at 6 and end at "-". The type follows
        // the "-". A line without "-" leaves dash at f.size() and is skipped.
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") {
            ++dash;
        }
        typed_mount mount;
        if (f.size() >= 5 && dash + 1 < f.size() && unescape_mount_field(f[dash + 1]) == type &&
            to_number(f[0], mount.id) && parse_device_numbers(f[2], mount.major, mount.minor)) {
            mount.dir = unescape_mount_field(f[4]);
            found.push_back(std::move(mount));
        }
        return false;
    });
    return found;
}

bool is_within(std::string_view path, std::string_view dir)
{
    if (dir.empty() || path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) {
        return false;
    }
    // "/nrv" holds "/nrv" and "/nrv/a" but not "/nrva"; a dir ending in "/", such as "/", holds
    // any path with that prefix. An empty dir holds nothing.
    return path.size() == dir.size() || dir.back() == '/' || path[dir.size()] == '/';
}

std::optional<int32_t> fdinfo_mount_id(std::string_view fdinfo)
{
    std::optional<int32_t> id;
    any_line(fdinfo, [&](std::string_view line) {
        // ':' is a separator too, so "mnt_id:\t27" splits into {"mnt_id", "27"}.
        auto f = fields(line, ": \t");
        if (f.empty() || f[0] != "mnt_id") {
            return false;
        }
        int32_t value = -1;
        if (f.size() >= 2 && to_number(f[1], value)) {
            id = value;
        }
        // The first mnt_id line ends the search even when its value does not parse, so the result
        // is then empty rather than taken from a later line.
        return true;
    });
    return id;
}

bool maps_use_device(std::string_view maps, int32_t major, int32_t minor)
{
    return any_line(maps, [&](std::string_view line) {
        auto f = fields(line, " \t");
        if (f.size() < 4) {
            return false;
        }
        // The fourth maps field is the device in hex, e.g. "fd:01" is major 253, minor 1, hence
        // base 16 here, unlike the decimal numbers of the sys and mountinfo texts.
        std::size_t colon = f[3].find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        uint32_t ma = 0;
        uint32_t mi = 0;
        return to_number(f[3].substr(0, colon), ma, 16) && to_number(f[3].substr(colon + 1), mi, 16) &&
               ma == static_cast<uint32_t>(major) && mi == static_cast<uint32_t>(minor);
    });
}

bool parse_user_ids(std::string_view status, std::array<uint32_t, 4>& uids)
{
    bool found = false;
    any_line(status, [&](std::string_view line) {
        // Only the first "Uid:" line counts. It must hold exactly four numbers, and uids may be
        // partly written even when false is returned.
        if (line.substr(0, 4) != "Uid:")
            return false;
        const auto f = fields(line.substr(4), " \t");
        found = f.size() == uids.size();
        for (std::size_t i = 0; found && i < uids.size(); ++i)
            found = to_number(f[i], uids[i]);
        return true;
    });
    return found;
}

}  // namespace os::detail

namespace os {

std::string unescape_mount_field(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The kernel writes characters such as a space as a backslash and three octal digits:
        // "a\040b" becomes "a b". A backslash not followed by three octal digits is copied as is.
        // The value bound rejects escapes above \377.
        if (field[i] == '\\' && i + 3 < field.size()) {
            std::string_view digits = field.substr(i + 1, 3);
            unsigned value = 0;
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; }) &&
                detail::to_number(digits, value, 8) && value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace os

namespace os {

namespace {

std::string read_text(const std::string& path)
{
    // Read errors are dropped: a process that exits mid-scan yields empty text, which the parsers
    // treat as "no use of the device".
    std::error_code ignored;
    return fio::read(path, ignored);
}

bool is_mount_of(const detail::dev_info& info, int32_t mount_id)
{
    return std::any_of(info.mounts.begin(), info.mounts.end(),
                       [mount_id](const detail::device_mount& m) { return m.id == mount_id; });
}

// Whether the directory that link (the process's "cwd" or "root") leads to
// lies on the device. Its text only picks the links worth a look, those
// under one of the device's mount directories: following a link elsewhere
// could wait on a remote file system that no longer answers. The answer
// comes from the directory's own device numbers or mount id, as a file
// system mounted below the directory is none of the device's.
bool directory_on_device(const std::string& link, const detail::dev_info& info)
{
    char target[PATH_MAX + 1];
    // readlink does not NUL-terminate, so n is the only length of target.
    const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
    if (n <= 0) {
        return false;
    }
    const std::string_view path(target, static_cast<std::size_t>(n));
    if (std::none_of(info.mounts.begin(), info.mounts.end(),
                     [path](const detail::device_mount& m) { return detail::is_within(path, m.dir); })) {
        return false;
    }
    struct statx found {};
    // Without AT_SYMLINK_NOFOLLOW, statx follows the /proc link to the directory itself. The mount
    // id is tried first; the device numbers are checked only when it does not match.
    if (::statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, STATX_MNT_ID, &found) != 0) {
        return false;
    }
    if ((found.stx_mask & STATX_MNT_ID) != 0 && is_mount_of(info, static_cast<int32_t>(found.stx_mnt_id))) {
        return true;
    }
    return found.stx_dev_major == static_cast<uint32_t>(info.major) &&
           found.stx_dev_minor == static_cast<uint32_t>(info.minor);
}

bool maps_use_device(std::string_view maps, const detail::dev_info& info)
{
    // Files on a btrfs mount show that mount's own numbers in maps, not the device's, so each
    // btrfs mount's numbers are tried too.
    return detail::maps_use_device(maps, info.major, info.minor) ||
           std::any_of(info.mount_numbers.begin(), info.mount_numbers.end(), [maps](const auto& numbers) {
               return detail::maps_use_device(maps, numbers.first, numbers.second);
           });
}

// The mount of each descriptor comes from a statx of its link, one call
// that asks the file system nothing it has not cached; where statx gives no
// mount id (a file system that refuses the caller), from the descriptor's
// fdinfo.
bool has_fd_on_mount(const std::string& pid_dir, const detail::dev_info& info)
{
    const std::string fds = pid_dir + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) {
        return false;
    }
    auto guard = foundation::make_deferred(::closedir, dir);
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and ".." and anything else that is not a descriptor number.
        if (!detail::is_digits(entry->d_name)) {
            continue;
        }
        const std::string link = fds + "/" + entry->d_name;
        struct statx found {};
        std::optional<int32_t> id;
        if (::statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, STATX_MNT_ID, &found) == 0 &&
            (found.stx_mask & STATX_MNT_ID) != 0) {
            id = static_cast<int32_t>(found.stx_mnt_id);
        } else {
            // An unreadable fdinfo gives empty text and no id, so that descriptor counts as not on
            // the device.
            id = detail::fdinfo_mount_id(read_text(pid_dir + "/fdinfo/" + entry->d_name));
        }
        if (id && is_mount_of(info, *id)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool read_mounted_device(const std::string& device, mounted_device& info, std::error_code& ec)
{
    // info is cleared first, so on any failure it is left empty. Read errors keep their value;
    // numbers that do not parse become ENODEV.
    info = {};
    std::error_code local;
    const std::string numbers = fio::read(nrvpath::sys_block_dir + detail::device_name(device) + "/dev", local);
    if (local) {
        ec.assign(local.value(), std::generic_category());
        return false;
    }
    int32_t major_number = 0;
    int32_t minor_number = 0;
    if (!detail::parse_device_numbers(numbers, major_number, minor_number)) {
        ec.assign(ENODEV, std::generic_category());
        return false;
    }
    const std::string mountinfo = fio::read(nrvpath::proc_self_mountinfo, local);
    if (local) {
        ec.assign(local.value(), std::generic_category());
        return false;
    }
    read_mounted_device(device, makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number)),
                        mountinfo, info);
    return true;
}

void read_mounted_device(const std::string& device, dev_t numbers, const std::string& mountinfo, mounted_device& info)
{
    // This overload cannot fail; with no matching mount, info.mounts is empty. Mounts matched by
    // number come first, then proven btrfs mounts. mount_numbers holds entries only for the btrfs
    // ones, so it is not index-aligned with mounts.
    info = {};
    info.name = detail::device_name(device);
    info.major = static_cast<int32_t>(major(numbers));
    info.minor = static_cast<int32_t>(minor(numbers));
    const std::string majmin = std::to_string(info.major) + ":" + std::to_string(info.minor);
    info.mounts = detail::find_mounts(mountinfo, majmin);
    // A btrfs file system's mounts bear numbers of their own: each one the
    // kernel proves the device's counts too.
    for (const detail::typed_mount& mount : detail::find_mounts_of_type(mountinfo, "btrfs")) {
        if (mount_devices::is_btrfs_on(mount.id, mount.dir, numbers)) {
            info.mounts.push_back({mount.id, mount.dir});
            info.mount_numbers.emplace_back(mount.major, mount.minor);
        }
    }
}

bool uses_device(const std::string& pid_dir, const mounted_device& info)
{
    // Short-circuits at the first hit, so later checks, and the maps read, run only for processes
    // not yet found.
    return directory_on_device(pid_dir + "/cwd", info) || directory_on_device(pid_dir + "/root", info) ||
           has_fd_on_mount(pid_dir, info) || maps_use_device(read_text(pid_dir + "/maps"), info);
}

bool read_user_ids(const std::string& pid_dir, std::array<uint32_t, 4>& uids)
{
    // Depends on parse_user_ids: false when the status text cannot be read or holds no four-number
    // "Uid:" line.
    return detail::parse_user_ids(read_text(pid_dir + "/status"), uids);
}

std::vector<int32_t> get_pid_list(const std::string& device, std::error_code& ec)
{
    detail::dev_info info;
    // Fails before scanning anything if the device's numbers or the mount table cannot be read,
    // with ec already set.
    if (!read_mounted_device(device, info, ec)) {
        return {};
    }

    DIR* proc = ::opendir(nrvpath::proc_dir);
    if (proc == nullptr) {
        ec.assign(errno, std::generic_category());
        return {};
    }
    auto guard = foundation::make_deferred(::closedir, proc);

    std::vector<int32_t> pids;
    while (const dirent* entry = ::readdir(proc)) {
        int32_t pid = 0;
        // Entries that are not pids, or whose number does not fit int32_t, are skipped.
        if (!detail::is_digits(entry->d_name) || !detail::to_number(std::string_view(entry->d_name), pid)) {
            continue;
        }
        if (uses_device(std::string(nrvpath::proc_dir) + "/" + entry->d_name, info)) {
            pids.push_back(pid);
        }
    }
    return pids;
}

}  // namespace os
