#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "endpoints.h"

// The GET endpoints: what the panel reads of the workstation. Each returns
// the complete HTTP reply; none reads the request body.
namespace nrvface::reading {

std::string get_config(const endpoint_context& context);
std::string version(const endpoint_context& context);
std::string status(endpoint_context& context);
std::string self(endpoint_context& context);
std::string fs_list();
std::string container_list(const endpoint_context& context);
std::string disk_list(const endpoint_context& context);
std::string system_user_list(endpoint_context& context);

// The parts below are the rules of the lists, kept apart for their tests.

// The module package's version of an "rpm -qi" text: "Version" then
// "-" and "Release", blanks removed; the "Release" line ends the scan.
std::string parse_package_version(const std::string& text);

// The names that end in the extension after at least one character, each
// made into an element with make(name, position of the extension).
template <typename T>
std::vector<T> filter_by_extension(const std::vector<std::string>& names, const std::string& extension,
                                   const std::function<T(const std::string&, std::size_t)>& make)
{
    std::vector<T> out;
    for (const std::string& name : names) {
        const std::size_t at = name.rfind(extension);
        if (at == std::string::npos || at == 0 || name.size() - at != extension.size())
            continue;
        out.push_back(make(name, at));
    }
    return out;
}

// An account the panel may offer as a new user: uid and gid both within
// 1000 to 65533, and not the pair of an administrator's account.
bool filter_predicate(const std::vector<std::pair<uint32_t, uint32_t>>& admins, uint32_t uid, uint32_t gid);

// The accounts of the password database that pass the filter, in its order.
std::vector<std::string> get_user_list(const std::function<bool(uid_t, gid_t)>& filter);

// The types of the directory's "mkfs.<type>" programs, in its order, as the
// daemon takes them (fs_types::list).
std::vector<std::string> get_fs_list(const std::string& directory);

// A container file's creation time; 0 when it is no regular file of at
// most container_read_limit bytes or no packed key container.
inline constexpr std::size_t container_read_limit = 1 << 20;
int64_t extract_time_from_container(const std::vector<unsigned char>& bytes);

}  // namespace nrvface::reading
