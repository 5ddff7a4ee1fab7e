#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

// File, directory and account helpers of the initialiser and the tools. They
// complete the foundation's os and util helpers (foundation/os.h,
// foundation/util.h), in the same namespaces. Errors are errno values in the
// generic category, set on failure and left untouched on success; nothing
// throws.
namespace os {

// Removes the tree at path, path included, depth first, without following
// symbolic links; stops at the first entry that cannot be removed.
bool remove_all(const std::string& path, std::error_code& ec);
bool remove_all(const std::string& path);
// The size stat reports; 0 with the error on failure.
std::uint64_t get_size(const std::string& path, std::error_code& ec);
// The account's home directory; empty when there is none.
std::string get_user_dir(const std::string& name);
// The home directory of the real user.
std::string gethome();
// True when the directory holds nothing but "." and ".."; false with the
// error when it cannot be opened.
bool is_dir_empty(const std::string& path, std::error_code& ec);
// The canonical absolute form of an existing path; empty otherwise.
std::string get_realpath(const char* path);
std::string get_realpath(const std::string& path);
std::string getcwd();

}  // namespace os

namespace util {

// (directory part, last component), split at the last "/", which is in
// neither part; without "/" the directory part is empty.
std::pair<std::string, std::string> split_path(const std::string& path);
// The text before the last "/"; empty without one.
std::string parent_path(const std::string& path);

}  // namespace util
