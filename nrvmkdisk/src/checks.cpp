#include <sys/stat.h>

#include <cerrno>

#include "foundation/os.h"
#include "nrvinit/file_helpers.h"
#include "nrvmkdisk.h"

namespace nrvmkdisk {

namespace {

constexpr std::size_t max_digits = 7;

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

std::uint64_t parse_size(const std::string& text)
{
    // Digits only: the standard conversion would take "+5G" and " 5G", and
    // read "-5G" as a wrapped huge number that then looks like a lack of
    // space instead of a bad size.
    if (text.size() < 2 || text.size() > max_digits + 1)
        return 0;
    const std::string digits = text.substr(0, text.size() - 1);
    std::uint64_t number = 0;
    for (const char c : digits) {
        if (!is_ascii_digit(c))
            return 0;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    switch (text.back()) {
    case 'G':
    case 'g':
        return number * gibibyte;
    case 'M':
    case 'm':
        return number * mebibyte;
    default:
        return 0;
    }
}

bool space_admits(std::uint64_t capacity, std::uint64_t available, std::uint64_t size)
{
    // Worked out in single precision as the rule has always been: on a
    // large file system the reserve is a float's rounding of a tenth.
    const auto reserve = static_cast<std::uint64_t>(static_cast<float>(capacity) * 0.1f);
    return available >= reserve && available - reserve >= size;
}

bool check_disk_size(const std::string& directory, std::uint64_t size, const figures_query& query)
{
    std::string judged = directory;
    if (!os::exists(directory)) {
        const std::string parent = util::parent_path(directory);
        judged = parent.empty() ? std::string(1, '/') : parent;
    }
    struct statvfs figures {};
    // Without figures there is nothing to compare: an unread structure
    // would hold zeros, or whatever a partial answer left there.
    if (query(judged.c_str(), &figures) != 0)
        return false;
    const std::uint64_t unit = figures.f_frsize != 0 ? figures.f_frsize : figures.f_bsize;
    return space_admits(static_cast<std::uint64_t>(figures.f_blocks) * unit,
                        static_cast<std::uint64_t>(figures.f_bavail) * unit, size);
}

retcode check_disk_path(const std::string& directory, const std::string& name, std::error_code& ec)
{
    if (!os::exists(directory, ec))
        return ec.value() == ENOENT ? retcode::no_image_directory : retcode::other;
    // Any entry of that name is in the way, a dangling symbolic link too:
    // the daemon creates the image exclusively.
    struct stat st {};
    const std::string path = directory + "/" + name;
    if (::lstat(path.c_str(), &st) == 0)
        return retcode::image_exists;
    return retcode::success;
}

}  // namespace nrvmkdisk
