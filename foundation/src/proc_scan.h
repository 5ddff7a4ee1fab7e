#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/os.h"

// Parsers behind os::get_pid_list, each over the text of one kernel file.
namespace os::detail {

using os::device_mount;

// A mount of a file system type, with the numbers it bears.
struct typed_mount {
    int32_t id = -1;
    std::string dir;
    int32_t major = 0;
    int32_t minor = 0;

    bool operator==(const typed_mount&) const = default;
};

// What is known of the device whose users are looked for.
using dev_info = os::mounted_device;

// The device path without a leading "/dev/".
std::string device_name(const std::string& device);

// "major:minor\n" of /sys/block/<name>/dev; false when it does not parse.
bool parse_device_numbers(std::string_view text, int32_t& major, int32_t& minor);

using os::unescape_mount_field;

// Every mount of the device: the mountinfo lines whose third field is
// majmin, in table order, with their ids (first field) and directories
// (fifth). A mount's source is whatever its mounter wrote, so it is never
// read.
std::vector<device_mount> find_mounts(std::string_view mountinfo, std::string_view majmin);

// Every mount of the file-system type (the field after "-", as the kernel
// writes it), in table order.
std::vector<typed_mount> find_mounts_of_type(std::string_view mountinfo, std::string_view type);

// True when path is dir or lies below it: "/nrv/user12" is not within
// "/nrv/user1".
bool is_within(std::string_view path, std::string_view dir);

// The mount id of one /proc/<pid>/fdinfo/<fd> text.
std::optional<int32_t> fdinfo_mount_id(std::string_view fdinfo);

// True when a line of /proc/<pid>/maps maps a file of device major:minor.
bool maps_use_device(std::string_view maps, int32_t major, int32_t minor);

// The four user ids of the "Uid:" line of /proc/<pid>/status; false
// without one that holds four numbers.
bool parse_user_ids(std::string_view status, std::array<uint32_t, 4>& uids);

}  // namespace os::detail
