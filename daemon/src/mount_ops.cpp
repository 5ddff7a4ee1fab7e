#include "mount_ops.h"

#include <cerrno>

namespace sys {

int mount(const std::string&, const std::string&, const std::string&)
{
    return ENOSYS;
}
int unmount(const std::string&)
{
    return ENOSYS;
}
bool force_unmount(const std::string&, const std::string&, std::error_code& ec)
{
    ec.assign(ENOSYS, std::generic_category());
    return false;
}
bool mkfs(const std::string&, const std::string&, std::error_code& ec)
{
    ec.assign(ENOSYS, std::generic_category());
    return false;
}
std::vector<std::string> get_supported_fs_list(const std::string&)
{
    return {};
}
bool check_support_fs(const std::string&)
{
    return false;
}

}  // namespace sys
