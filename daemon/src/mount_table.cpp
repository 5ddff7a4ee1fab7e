#include "mount_table.h"

#include <cerrno>

namespace sys {

std::vector<mount_entry> parse_mountinfo(std::string_view)
{
    return {};
}
std::vector<mount_entry> read_mount_table(std::error_code& ec)
{
    ec.assign(ENOSYS, std::generic_category());
    return {};
}
std::optional<mount_entry> find_mount(const std::vector<mount_entry>&, std::string_view)
{
    return std::nullopt;
}
std::optional<mount_entry> find_mount(std::string_view, std::error_code& ec)
{
    ec.assign(ENOSYS, std::generic_category());
    return std::nullopt;
}
bool is_mount_point(std::string_view, std::error_code& ec)
{
    ec.assign(ENOSYS, std::generic_category());
    return false;
}

}  // namespace sys
