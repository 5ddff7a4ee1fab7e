#include "foundation/fs_types.h"

#include <algorithm>
#include <string_view>

#include "foundation/os.h"

namespace fs_types {

namespace {

constexpr std::string_view prefix = "mkfs.";
constexpr std::string_view not_made_empty[] = {"cramfs", "erofs", "jffs2", "ubifs"};

}  // namespace

std::vector<std::string> list(const std::string& directory)
{
    std::vector<std::string> types;
    for (const std::string& name : os::ls(directory)) {
        if (name.size() <= prefix.size() || !name.starts_with(prefix))
            continue;
        std::string type = name.substr(prefix.size());
        if (std::find(std::begin(not_made_empty), std::end(not_made_empty), type) == std::end(not_made_empty))
            types.push_back(std::move(type));
    }
    return types;
}

}  // namespace fs_types
