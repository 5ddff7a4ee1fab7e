#include "foundation/fs_types.h"

#include <sys/stat.h>

#include <algorithm>

#include "foundation/os.h"

namespace fs_types {

namespace {

constexpr std::string_view prefix = "mkfs.";
// Each one proven by the daemon's tests: made empty by its mkfs with "-q",
// mounted without a helper, its root's owner and mode kept.
constexpr std::string_view made[] = {"btrfs", "ext2", "ext3", "ext4", "xfs"};

}  // namespace

bool allowed(std::string_view type)
{
    return std::find(std::begin(made), std::end(made), type) != std::end(made);
}

std::vector<std::string> list(const std::string& directory)
{
    std::vector<std::string> types;
    for (const std::string& name : os::ls(directory)) {
        if (name.size() <= prefix.size() || !name.starts_with(prefix))
            continue;
        std::string type = name.substr(prefix.size());
        if (allowed(type))
            types.push_back(std::move(type));
    }
    return types;
}

bool offered(const std::string& directory, std::string_view type)
{
    // Its entry looked up by name, the directory not listed: a listing
    // takes the directory's lock, which whoever may list it can hold.
    struct stat entry {};
    return allowed(type) && type.find('/') == std::string_view::npos &&
           ::lstat((directory + "/" + std::string(prefix) + std::string(type)).c_str(), &entry) == 0;
}

}  // namespace fs_types
