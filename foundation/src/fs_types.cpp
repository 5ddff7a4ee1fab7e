#include "foundation/fs_types.h"

#include <algorithm>
#include <string_view>

#include "foundation/os.h"

namespace fs_types {

namespace {

constexpr std::string_view prefix = "mkfs.";
// cramfs and erofs are built from a tree of files, jffs2 and ubifs for
// flash memory; util-linux's mkfs.bfs and mkfs.minix know no "-q", which
// the daemon always passes. fat (mkfs.fat, mkfs.vfat and mkfs.msdos of
// dosfstools) and exfat keep no owner or mode of a file: mounted as the
// daemon mounts, such a disk's root and every file on it would be root's
// and open to every account, and its root could never be given to its
// owner alone, so a Mount of it would always fail.
constexpr std::string_view never_made[] = {"bfs",   "cramfs", "erofs", "exfat", "fat",
                                           "jffs2", "minix",  "msdos", "ubifs", "vfat"};

}  // namespace

std::vector<std::string> list(const std::string& directory)
{
    std::vector<std::string> types;
    for (const std::string& name : os::ls(directory)) {
        if (name.size() <= prefix.size() || !name.starts_with(prefix))
            continue;
        std::string type = name.substr(prefix.size());
        if (std::find(std::begin(never_made), std::end(never_made), type) == std::end(never_made))
            types.push_back(std::move(type));
    }
    return types;
}

}  // namespace fs_types
