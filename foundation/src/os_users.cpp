#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "foundation/os.h"

namespace os {

namespace {

// The password-database lookups use a fixed 1024-byte buffer; an entry
// that does not fit counts as a failed lookup (ERANGE).
constexpr std::size_t buffer_size = 1024;

struct lookup {
    std::optional<passwd> entry;
    int error = 0;  // 0 when the lookup itself worked
};

// Names come from peers. One that no account can have is not looked up:
// the password database's modules may abort on a name of megabytes, and a
// NUL would cut the name down to another account's.
bool could_be_login(const std::string& name)
{
    return !name.empty() && name.size() < LOGIN_NAME_MAX && name.find('\0') == std::string::npos;
}

lookup by_name(const std::string& name, char (&buffer)[buffer_size])
{
    if (!could_be_login(name))
        return {std::nullopt, 0};
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buffer, buffer_size, &found);
    if (rc != 0) {
        return {std::nullopt, rc};
    }
    if (found == nullptr) {
        return {std::nullopt, 0};
    }
    return {pw, 0};
}

}  // namespace

bool is_user_exist(const std::string& name, std::error_code& ec)
{
    char buffer[buffer_size];
    lookup result = by_name(name, buffer);
    if (result.error != 0) {
        ec.assign(result.error, std::generic_category());
        return false;
    }
    return result.entry.has_value();
}

std::string get_user_name(uid_t uid)
{
    char buffer[buffer_size];
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer, buffer_size, &found) != 0 || found == nullptr) {
        return {};
    }
    return pw.pw_name;
}

std::string getuser()
{
    return get_user_name(::getuid());
}

std::pair<uint32_t, uint32_t> get_user_id(const std::string& name)
{
    char buffer[buffer_size];
    lookup result = by_name(name, buffer);
    if (!result.entry) {
        return {0, 0};
    }
    return {result.entry->pw_uid, result.entry->pw_gid};
}

bool set_owner(const std::string& path, const std::string& user, std::error_code& ec)
{
    char buffer[buffer_size];
    lookup result = by_name(user, buffer);
    if (!result.entry) {
        // Never fall back to root: an unknown account changes nothing.
        ec.assign(result.error != 0 ? result.error : ENOENT, std::generic_category());
        return false;
    }
    if (::chown(path.c_str(), result.entry->pw_uid, result.entry->pw_gid) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

bool set_owner(const std::string& path, const std::string& user)
{
    std::error_code ec;
    return set_owner(path, user, ec);
}

}  // namespace os
