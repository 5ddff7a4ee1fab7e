#include "foundation/fs_types.h"

#include <algorithm>
#include <string_view>

#include "foundation/os.h"

namespace fs_types {

namespace {

constexpr std::string_view prefix = "mkfs.";
// cramfs and erofs are built from a tree of files, jffs2 and ubifs for
// flash memory; util-linux's mkfs.bfs and mkfs.minix know no "-q", which
// the daemon always passes. A btrfs mount shows device numbers of its own,
// not its device's, so the daemon could never prove it the disk's own and
// would refuse to unmount it.
constexpr std::string_view never_made[] = {"bfs", "btrfs", "cramfs", "erofs", "jffs2", "minix", "ubifs"};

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
