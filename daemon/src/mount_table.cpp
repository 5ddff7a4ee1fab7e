/*
 * Parses the kernel's mountinfo text into mount_entry rows, and answers from the last row at a
 * directory whether that mount is the file system of a given block device. parse_mountinfo splits
 * the text into lines, and parse_line splits each line into space-separated fields.
 * read_mount_table, and the form of find_mount that takes only a directory, reread the table on
 * each call. check_mounted_device joins find_mount, block_device_number and is_mount_of, and
 * answers EBUSY when they disagree. The numbers of the driver's devices come from a function
 * installed by numbers_detail::set_numbers when one is set, and otherwise from the driver's block
 * major.
 */
#include "mount_table.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>

#include "foundation/logger.h"
#include "foundation/mount_devices.h"
#include "foundation/os.h"
#include "krtcc_device.h"
#include "places.h"

namespace sys {

namespace {

// A function-local static, so the pointer is null until set_numbers is first called, and every
// caller reads and writes the same slot.
numbers_detail::numbers_of& current_numbers()
{
    static numbers_detail::numbers_of numbers = nullptr;
    return numbers;
}

// Accepts only text that from_chars consumes whole: "12" gives 12, while "", "12a", "-" or a value
// outside T's range give false.
template <typename T>
bool read_number(std::string_view text, T& value)
{
    if (text.empty()) {
        return false;
    }
    auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && ptr == text.data() + text.size();
}

// Splits on spaces only, skipping runs of them, so "a  b " gives "a" and "b". The views point into
// line, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos) {
            break;
        }
        std::size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        out.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// id parent major:minor root mount-point options [optional fields...] - type source super-options
bool parse_line(std::string_view line, mount_entry& entry)
{
    const std::vector<std::string_view> f = split_fields(line);
    if (f.size() < 9) {
        return false;
    }
    // Optional fields sit between the options at 5 and the "-" separator, so the search starts at
    // 6. With no optional fields, dash is 6 and fstype and source are at 7 and 8, which is why 9
    // fields is the fewest accepted; super options are not required.
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") {
        ++dash;
    }
    // This also rejects a line with no "-" at all, where dash stops at f.size().
    if (dash + 2 >= f.size()) {
        return false;
    }
    const std::string_view numbers = f[2];
    // "8:3" splits into major 8 and minor 3. A missing colon, or a half that is not wholly a
    // number, rejects the line.
    const std::size_t colon = numbers.find(':');
    if (colon == std::string_view::npos || !read_number(f[0], entry.id) || !read_number(f[1], entry.parent_id) ||
        !read_number(numbers.substr(0, colon), entry.major) || !read_number(numbers.substr(colon + 1), entry.minor)) {
        return false;
    }
    entry.root = os::unescape_mount_field(f[3]);
    entry.mount_point = os::unescape_mount_field(f[4]);
    // Options are copied as written, while the root, mount point, type and source go through
    // os::unescape_mount_field.
    entry.options = std::string(f[5]);
    entry.fstype = os::unescape_mount_field(f[dash + 1]);
    entry.source = os::unescape_mount_field(f[dash + 2]);
    return true;
}

}  // namespace

std::vector<mount_entry> parse_mountinfo(std::string_view text)
{
    std::vector<mount_entry> table;
    // A trailing newline leaves text empty and ends the loop. Blank or malformed lines fail
    // parse_line and are dropped without an error.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        mount_entry entry;
        if (parse_line(line, entry)) {
            table.push_back(std::move(entry));
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return table;
}

std::vector<mount_entry> read_mount_table(std::error_code& ec)
{
    std::error_code local;
    std::string text;
    // ec is assigned only on failure, so a successful read leaves the caller's code as it was.
    if (!places::read(places::kernel_file::mount_table, text, local)) {
        ec = local;
        return {};
    }
    return parse_mountinfo(text);
}

std::optional<mount_entry> find_mount(const std::vector<mount_entry>& table, std::string_view directory)
{
    // Later lines are mounted later: the last one at the directory is the
    // one a path lookup reaches.
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (it->mount_point == directory) {
            return *it;
        }
    }
    return std::nullopt;
}

std::optional<mount_entry> find_mount(std::string_view directory, std::error_code& ec)
{
    std::error_code local;
    const std::vector<mount_entry> table = read_mount_table(local);
    if (local) {
        ec = local;
        return std::nullopt;
    }
    return find_mount(table, directory);
}

bool is_mount_point(std::string_view directory, std::error_code& ec)
{
    return find_mount(directory, ec).has_value();
}

std::optional<dev_t> block_device_number(std::string_view node)
{
    // When there is no '/', rfind gives npos, and npos plus one wraps to 0, so a bare name such as
    // "krtcc3" is kept whole.
    const std::string name(node.substr(node.rfind('/') + 1));
    const int index = parse_device_number("/dev/" + name);
    // Only names within 0..KRTCC_MAX_INDEX that spell the index exactly as std::to_string writes
    // it count as the driver's devices. Every other name is taken as a node in /dev.
    if (index < 0 || index > KRTCC_MAX_INDEX || name != KRTCC_MODULE_NAME + std::to_string(index)) {
        // Another device (a loop device): its node, whose name devtmpfs
        // keeps in the kernel's cache for as long as the device lives.
        struct stat st {};
        // "", "." and ".." would make the path name /dev or its parent, so they are refused up
        // front. Otherwise the node must be a block device, and its st_rdev is returned.
        if (name.empty() || name == "." || name == ".." || ::stat(("/dev/" + name).c_str(), &st) != 0 ||
            !S_ISBLK(st.st_mode))
            return std::nullopt;
        return st.st_rdev;
    }
    // A function installed by set_numbers replaces the driver's scheme for every index.
    if (const numbers_detail::numbers_of stand_in = current_numbers(); stand_in != nullptr)
        return stand_in(index);
    std::error_code unread;
    const int major_number = places::block_major(KRTCC_MODULE_NAME, unread);
    if (major_number < 0)
        return std::nullopt;
    // For index 3 this gives the driver's major with minor 3 * KRTCC_MINORS_PER_DEVICE. A negative
    // major, when none is listed for the driver, gives none.
    return makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(index) * KRTCC_MINORS_PER_DEVICE);
}

bool is_mount_of(const mount_entry& mount, dev_t device)
{
    // Matching numbers are enough for any file system type; only btrfs goes on to the check of its
    // device list.
    if (mount.major == major(device) && mount.minor == minor(device)) {
        return true;
    }
    return mount.fstype == "btrfs" && mount_devices::is_btrfs_on(mount.id, mount.mount_point, device);
}

bool check_mounted_device(const std::string& node, const std::string& directory, std::error_code& ec,
                          mount_entry* proven)
{
    std::error_code local;
    // The table is read first, so an unreadable table reports its own error rather than EBUSY.
    const std::optional<mount_entry> mounted = find_mount(directory, local);
    if (local) {
        ec = local;
        return false;
    }
    const std::optional<dev_t> device = block_device_number(node);
    // A node that no longer gives a device fails here like a mismatch, and is logged by the second
    // warning when something is still mounted.
    if (mounted && device && is_mount_of(*mounted, *device)) {
        if (proven != nullptr)
            *proven = *mounted;
        return true;
    }
    if (!mounted) {
        nrvl::Logger::warning("Nothing is mounted on %s, where %s was: left alone", directory, node);
    } else {
        nrvl::Logger::warning("%s on %s (%u:%u, %s) is not the file system of %s: left alone", mounted->source,
                              directory, mounted->major, mounted->minor, mounted->fstype, node);
    }
    ec.assign(EBUSY, std::generic_category());
    return false;
}

namespace numbers_detail {

// Returns the previous function so that a caller can restore it; passing null brings back the
// driver's scheme.
numbers_of set_numbers(numbers_of replacement)
{
    const numbers_of previous = current_numbers();
    current_numbers() = replacement;
    return previous;
}

}  // namespace numbers_detail

}  // namespace sys
