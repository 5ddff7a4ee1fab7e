#include "proc_scan.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "foundation/defer.h"
#include "foundation/fio.h"
#include "foundation/nrvpath.h"
#include "foundation/os.h"

namespace os::detail {

namespace {

// Calls fn with each line of text (without its "\n") until fn returns true.
template <typename Fn>
bool any_line(std::string_view text, Fn fn)
{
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

template <typename T>
bool to_number(std::string_view text, T& value, int base = 10)
{
    if (text.empty()) {
        return false;
    }
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && ptr == text.data() + text.size();
}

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
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    return to_number(text.substr(0, colon), major) && to_number(text.substr(colon + 1), minor);
}

int32_t find_mount_id(std::string_view mountinfo, std::string_view majmin)
{
    int32_t id = -1;
    any_line(mountinfo, [&](std::string_view line) {
        auto f = fields(line, " ");
        if (f.size() < 3 || f[2] != majmin) {
            return false;
        }
        int32_t value = -1;
        if (!to_number(f[0], value)) {
            return false;
        }
        id = value;
        return true;
    });
    return id;
}

std::string find_mount_dir(std::string_view mounts, std::string_view device)
{
    std::string dir;
    any_line(mounts, [&](std::string_view line) {
        auto f = fields(line, " ");
        if (f.size() < 2 || unescape_mount_field(f[0]) != device) {
            return false;
        }
        dir = unescape_mount_field(f[1]);
        return true;
    });
    return dir;
}

bool is_within(std::string_view path, std::string_view dir)
{
    if (dir.empty() || path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) {
        return false;
    }
    return path.size() == dir.size() || dir.back() == '/' || path[dir.size()] == '/';
}

std::optional<int32_t> fdinfo_mount_id(std::string_view fdinfo)
{
    std::optional<int32_t> id;
    any_line(fdinfo, [&](std::string_view line) {
        auto f = fields(line, ": \t");
        if (f.empty() || f[0] != "mnt_id") {
            return false;
        }
        int32_t value = -1;
        if (f.size() >= 2 && to_number(f[1], value)) {
            id = value;
        }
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

}  // namespace os::detail

namespace os {

std::string unescape_mount_field(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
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
    std::error_code ignored;
    return fio::read(path, ignored);
}

bool cwd_within(const std::string& pid_dir, const std::string& mount_dir)
{
    char target[PATH_MAX + 1];
    ssize_t n = ::readlink((pid_dir + "/cwd").c_str(), target, PATH_MAX);
    return n > 0 && detail::is_within(std::string_view(target, static_cast<std::size_t>(n)), mount_dir);
}

bool has_fd_on_mount(const std::string& pid_dir, int32_t mount_id)
{
    const std::string fdinfo = pid_dir + "/fdinfo";
    DIR* dir = ::opendir(fdinfo.c_str());
    if (dir == nullptr) {
        return false;
    }
    auto guard = foundation::make_deferred(::closedir, dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!detail::is_digits(entry->d_name)) {
            continue;
        }
        auto id = detail::fdinfo_mount_id(read_text(fdinfo + "/" + entry->d_name));
        if (id && *id == mount_id) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<int32_t> get_pid_list(const std::string& device, std::error_code& ec)
{
    detail::dev_info info;
    info.name = detail::device_name(device);

    std::error_code local;
    const std::string numbers = fio::read(nrvpath::sys_block_dir + info.name + "/dev", local);
    if (local) {
        ec.assign(local.value(), std::generic_category());
        return {};
    }
    if (!detail::parse_device_numbers(numbers, info.major, info.minor)) {
        ec.assign(ENODEV, std::generic_category());
        return {};
    }
    std::string majmin = numbers;
    while (!majmin.empty() && (majmin.back() == '\n' || majmin.back() == '\r')) {
        majmin.pop_back();
    }
    info.mount_id = detail::find_mount_id(read_text(nrvpath::proc_self_mountinfo), majmin);

    const std::string mounts = fio::read(nrvpath::proc_self_mounts, local);
    if (local) {
        ec.assign(local.value(), std::generic_category());
        return {};
    }
    info.mount_dir = detail::find_mount_dir(mounts, device);

    DIR* proc = ::opendir(nrvpath::proc_dir);
    if (proc == nullptr) {
        ec.assign(errno, std::generic_category());
        return {};
    }
    auto guard = foundation::make_deferred(::closedir, proc);

    std::vector<int32_t> pids;
    while (const dirent* entry = ::readdir(proc)) {
        int32_t pid = 0;
        if (!detail::is_digits(entry->d_name) || !detail::to_number(std::string_view(entry->d_name), pid)) {
            continue;
        }
        const std::string pid_dir = std::string(nrvpath::proc_dir) + "/" + entry->d_name;
        const bool uses = (!info.mount_dir.empty() && cwd_within(pid_dir, info.mount_dir)) ||
                          (info.mount_id >= 0 && has_fd_on_mount(pid_dir, info.mount_id)) ||
                          detail::maps_use_device(read_text(pid_dir + "/maps"), info.major, info.minor);
        if (uses) {
            pids.push_back(pid);
        }
    }
    return pids;
}

}  // namespace os
