/*
 * Finds which processes of other accounts hold a descriptor of one inode. of_other_accounts walks
 * the process directories, skipping its own pid and processes whose four user ids are all zero.
 * holds then lists each remaining process's descriptors and matches their targets by device and
 * inode, and command_of supplies the name printed beside each pid.
 */
#include "file_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "foundation/fio.h"
#include "foundation/nrvpath.h"
#include "foundation/os.h"

namespace file_holders {

namespace {

// Holders past this bound are still counted but are not added to the text.
constexpr std::size_t named_bound = 8;

// An empty name is not numeric, so ".", ".." and entries that are not pids are all skipped.
bool numeric(const char* name)
{
    return name[0] != '\0' &&
           std::all_of(name, name + std::char_traits<char>::length(name), [](char c) { return c >= '0' && c <= '9'; });
}

// A read error leaves the command empty, giving "pid ()".
std::string command_of(const std::string& dir)
{
    std::error_code unread;
    std::string command = fio::read(dir + "/comm", unread);
    while (!command.empty() && command.back() == '\n')
        command.pop_back();
    // Bytes outside printable ASCII become '?', so a command name another account chose cannot put
    // control characters into the returned text.
    for (char& c : command) {
        if (c < 0x20 || c > 0x7e)
            c = '?';
    }
    return command;
}

// Whether one of the process's descriptors is of the inode.
bool holds(const std::string& dir, const struct stat& st)
{
    const std::string fds = dir + "/fd";
    DIR* listing = ::opendir(fds.c_str());
    if (listing == nullptr)
        return false;
    bool found = false;
    // A descriptor closed between the listing and the statx fails the call and simply does not
    // match.
    while (const dirent* entry = ::readdir(listing)) {
        if (!numeric(entry->d_name))
            continue;
        // The link to what the descriptor holds is followed without a
        // look-up, and the look at it asks its file system nothing.
        struct statx held {};
        if (::statx(::dirfd(listing), entry->d_name, AT_STATX_DONT_SYNC, STATX_INO, &held) == 0 &&
            held.stx_ino == st.st_ino && makedev(held.stx_dev_major, held.stx_dev_minor) == st.st_dev) {
            found = true;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

}  // namespace

std::string of_other_accounts(const struct stat& st)
{
    DIR* proc = ::opendir(nrvpath::proc_dir);
    if (proc == nullptr)
        return "?";
    const std::string self = std::to_string(::getpid());
    std::string named;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (!numeric(entry->d_name) || self == entry->d_name)
            continue;
        const std::string dir = std::string(nrvpath::proc_dir) + "/" + entry->d_name;
        std::array<uint32_t, 4> ids{};
        // Ids that cannot be read (a process that ended mid-walk) skip it; ids {0, 1000, 0, 0}
        // count as another account's.
        if (!os::read_user_ids(dir, ids) || std::all_of(ids.begin(), ids.end(), [](uint32_t id) { return id == 0; }))
            continue;
        if (!holds(dir, st))
            continue;
        // With ten holders, only the first eight appear, joined as "1234 (sh), 1300 (cat)".
        if (count++ < named_bound)
            named += (named.empty() ? "" : ", ") + std::string(entry->d_name) + " (" + command_of(dir) + ")";
    }
    ::closedir(proc);
    return named;
}

}  // namespace file_holders
