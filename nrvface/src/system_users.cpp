#include <pwd.h>

#include "reading_endpoints.h"

namespace nrvface::reading {

namespace {

// The range of ordinary accounts: below are the system's, 65534 is nobody.
constexpr uint32_t first_person = 1000;
constexpr uint32_t last_person = 65533;

bool in_range(uint32_t id)
{
    return id >= first_person && id <= last_person;
}

}  // namespace

bool filter_predicate(const std::vector<std::pair<uint32_t, uint32_t>>& admins, uint32_t uid, uint32_t gid)
{
    if (!in_range(uid) || !in_range(gid))
        return false;
    for (const auto& pair : admins) {
        if (pair.first == uid && pair.second == gid)
            return false;
    }
    return true;
}

std::vector<std::string> get_user_list(const std::function<bool(uid_t, gid_t)>& filter)
{
    // The walk is the process's one cursor over the database; the
    // handlers run one at a time on the main loop, so nothing else moves it.
    std::vector<std::string> names;
    setpwent();
    while (const passwd* account = getpwent()) {
        if (!filter || filter(account->pw_uid, account->pw_gid))
            names.emplace_back(account->pw_name);
    }
    endpwent();
    return names;
}

}  // namespace nrvface::reading
