#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The members the changing endpoints read from a POST body: a JSON object
// whose members are looked up by name, a member of another JSON type
// counting as missing and a body that does not parse as one without any.
//
// The panel's names end up joined to fixed directories and sent to the root
// daemon, so each reader also refuses what would leave its directory or
// travel as something else (a user name is checked as the daemon checks a
// login, misc::is_login_name): a reader answers nothing at all (the endpoint's
// "invalid request") unless every member it needs is there and sound.
// Passwords and every text read are wiped by their holders; the parsed
// document is wiped before it is released.
namespace nrvface::body {

struct pass_and_name {
    std::string password;
    std::string filename;

    // Never moved: a moved short text leaves its bytes behind.
    pass_and_name() = default;
    pass_and_name(const pass_and_name&) = delete;
    pass_and_name& operator=(const pass_and_name&) = delete;
    ~pass_and_name();
};

struct user_and_name {
    std::string username;
    std::string filename;
};

struct disk_params {
    std::string username;
    std::string filename;  // an image's name: none beginning with "."
    std::string fs;
    uint64_t size = 0;
};

struct unmount_option {
    std::string uuid;  // may be empty
    bool force = false;
};

// Filled in place, so the password is never moved; out is wiped when the
// body is refused.
bool get_pass_and_name(const std::string& body, pass_and_name& out);
std::optional<user_and_name> get_user_and_name(const std::string& body);
std::optional<disk_params> get_disk_params(const std::string& body);
std::optional<std::string> get_user(const std::string& body);
std::optional<std::string> get_mount_uuid(const std::string& body);
std::optional<unmount_option> get_unmount_option(const std::string& body);

// A file-system type as "/fs_list" names them: ASCII letters and digits.
bool is_fs_name(std::string_view name);

}  // namespace nrvface::body
