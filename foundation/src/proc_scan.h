#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/os.h"

// Parsers behind os::get_pid_list, each over the text of one kernel file.
namespace os::detail {

// What is known of the device whose users are looked for.
struct dev_info {
    std::string name;       // without "/dev/"
    std::string mount_dir;  // empty until found
    int32_t major = 0;
    int32_t minor = 0;
    int32_t mount_id = -1;
};

// The device path without a leading "/dev/".
std::string device_name(const std::string& device);

// "major:minor\n" of /sys/block/<name>/dev; false when it does not parse.
bool parse_device_numbers(std::string_view text, int32_t& major, int32_t& minor);

using os::unescape_mount_field;

// The mount id (first field) of the first mountinfo line whose third field
// is majmin; -1 when there is none.
int32_t find_mount_id(std::string_view mountinfo, std::string_view majmin);

// The mount directory of the first mounts line whose source is device;
// empty when there is none.
std::string find_mount_dir(std::string_view mounts, std::string_view device);

// True when path is dir or lies below it: "/nrv/user12" is not within
// "/nrv/user1".
bool is_within(std::string_view path, std::string_view dir);

// The mount id of one /proc/<pid>/fdinfo/<fd> text.
std::optional<int32_t> fdinfo_mount_id(std::string_view fdinfo);

// True when a line of /proc/<pid>/maps maps a file of device major:minor.
bool maps_use_device(std::string_view maps, int32_t major, int32_t minor);

}  // namespace os::detail
