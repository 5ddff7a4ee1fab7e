#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include "client/tool_outcome.h"

// The administrator's disk maker: settles the owner, the image's name, the
// file system and the size, checks on this machine what can be checked
// before anything is asked of the system (the image directory, a free name,
// room on its file system), then sends one Create through the
// administrator's session proxy and waits, with a spinner, while the daemon
// makes and formats the image.
namespace nrvmkdisk {

enum class retcode : int {
    success = 0,
    invalid_option = 1,
    user_not_found = 2,
    user_not_specified = 3,
    path_not_specified = 4,
    path_incorrect = 5,
    size_invalid = 6,
    not_enough_space = 7,
    no_image_directory = 8,
    image_exists = 9,
    session_not_open = 10,
    service_error = 11,
    other = 255,
};

std::string retcode_to_string(retcode code);
retcode& operator++(retcode& code);
std::string print_all_codes();
// Which of the codes stands for which failure of a run through the proxy.
inline constexpr tool_outcome::codes<retcode> proxy_codes{retcode::success, retcode::session_not_open,
                                                          retcode::service_error, retcode::other, retcode_to_string};

// The tools write their messages to standard output.
void print_message(const std::string& text);

// What the request will carry.
struct AppContext {
    std::uint64_t size = 0;
    std::string fs;
    std::string user;
    std::string name;
};

// Sizes a user gives and the one taken without --size.
inline constexpr std::uint64_t gibibyte = std::uint64_t{1} << 30;
inline constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
inline constexpr std::uint64_t default_size = 128 * mebibyte;
inline constexpr const char* default_fs = "ext4";
inline constexpr const char* default_name_suffix = ".vd";

// 1 to 7 ASCII digits and one unit letter (G or g for GiB, M or m for MiB),
// nothing else; the size in bytes, 0 for anything else (0M included).
std::uint64_t parse_size(const std::string& text);

// The file-system figures of a path, as statvfs gives them: 0 or -1 with
// errno.
using figures_query = std::function<int(const char* path, struct statvfs* out)>;

// Whether the file system that holds the image directory has room: a tenth
// of its capacity stays free for the system, and the size must fit in what
// unprivileged processes may still use beyond that. A directory that does
// not exist yet is judged by its parent's file system. Any failed query
// fails the check.
bool check_disk_size(const std::string& directory, std::uint64_t size, const figures_query& query = ::statvfs);

// The rule alone, on the figures in bytes.
bool space_admits(std::uint64_t capacity, std::uint64_t available, std::uint64_t size);

// Parses the command line into the context and settles every choice, asking
// on the terminal for what was not given; the exit status when the run ends
// here (nothing sent on any bus), -1 to go on.
int parse_args(int argc, char* argv[], AppContext& context);

// How a run ended: its code and the error behind it, which the exit report
// prints ("Success" was printed already).
struct outcome {
    retcode code = retcode::success;
    std::error_code ec;
};

// The exit report (nothing for 0): code 255 or 11 with an error as the
// code's text, ": " and the message (the daemon's own for 11); else "Error: "
// and the code's text. Standard error.
void report(const outcome& result);

// The image directory's checks: 8 when it is missing (255 with the error
// when it cannot be examined), 9 when the name is taken (a dangling
// symbolic link too); success otherwise.
retcode check_disk_path(const std::string& directory, const std::string& name, std::error_code& ec);

// Everything after the options: the path checks, the spinner, the proxy
// session and Create, which Start and Create wait 30 minutes for.
outcome create(const AppContext& context);

}  // namespace nrvmkdisk
