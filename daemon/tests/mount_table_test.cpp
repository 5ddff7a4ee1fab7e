// The mount table as the "never mounted twice" checks read it.
#include "mount_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "places.h"

namespace {

// Three mounts of the kinds the daemon meets, one stacked on another, with
// optional fields, escapes and lines that are not the kernel's.
constexpr char mountinfo[] = "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
                             "30 22 0:40 / /nrv rw,nosuid shared:5 master:2 - tmpfs tmpfs rw,mode=755\n"
                             "41 30 254:0 / /nrv/user1 rw,nosuid,nodev,relatime - ext4 /dev/krtcc0 rw,dirsync\n"
                             "garbage\n"
                             "42 30 254:16 / /nrv/user\\0401 rw - ext4 /dev/krtcc1 rw\n"
                             "43 30 7:0 / /nrv/end\\134 rw - ext4 /dev/loop0 rw\n"
                             "44 30 7:1 / /nrv/no-dash rw ext4 /dev/loop1 rw\n"
                             "45 41 254:32 / /nrv/user1 rw - ext4 /dev/krtcc2 rw";

TEST(MountTable, ParsesTheKernelsLines)
{
    const std::vector<sys::mount_entry> table = sys::parse_mountinfo(mountinfo);
    ASSERT_EQ(table.size(), 6u);
    const sys::mount_entry& user1 = table[2];
    EXPECT_EQ(user1.id, 41);
    EXPECT_EQ(user1.parent_id, 30);
    EXPECT_EQ(user1.major, 254u);
    EXPECT_EQ(user1.minor, 0u);
    EXPECT_EQ(user1.root, "/");
    EXPECT_EQ(user1.mount_point, "/nrv/user1");
    EXPECT_EQ(user1.options, "rw,nosuid,nodev,relatime");
    EXPECT_EQ(user1.fstype, "ext4");
    EXPECT_EQ(user1.source, "/dev/krtcc0");
    // Two optional fields before the dash.
    EXPECT_EQ(table[1].fstype, "tmpfs");
    EXPECT_EQ(table[1].source, "tmpfs");
    // Escapes decoded, also at the very end of a field.
    EXPECT_EQ(table[3].mount_point, "/nrv/user 1");
    EXPECT_EQ(table[4].mount_point, "/nrv/end\\");
}

TEST(MountTable, FindsTheTopMountOfADirectoryExactly)
{
    const std::vector<sys::mount_entry> table = sys::parse_mountinfo(mountinfo);
    struct find_case {
        const char* directory;
        const char* source;  // null: nothing mounted there
    };
    const find_case cases[] = {
        {"/nrv/user1", "/dev/krtcc2"}, {"/nrv/user 1", "/dev/krtcc1"}, {"/nrv/user", nullptr},
        {"/nrv/user12", nullptr},      {"/nrv/user1/", nullptr},       {"/nrv", "tmpfs"},
        {"/nrv/no-dash", nullptr},
    };
    for (const find_case& c : cases) {
        const auto found = sys::find_mount(table, c.directory);
        ASSERT_EQ(found.has_value(), c.source != nullptr) << c.directory;
        if (found) {
            EXPECT_EQ(found->source, c.source) << c.directory;
        }
    }
}

TEST(MountTable, ReadsThisProcesssTable)
{
    std::error_code ec;
    EXPECT_TRUE(sys::is_mount_point("/proc", ec));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(sys::is_mount_point("/proc/self", ec));
    EXPECT_FALSE(ec);
    const auto proc = sys::find_mount("/proc", ec);
    ASSERT_TRUE(proc.has_value());
    EXPECT_EQ(proc->fstype, "proc");
}

// What "/proc/devices" holds in the cases below, as the kernel's files are
// opened in the daemon's bounded step (places.h): the memory file's text.
const char* devices_text = "";

int open_devices(const char* path)
{
    if (std::strcmp(path, "/proc/devices") != 0)
        return ::open(path, O_RDONLY | O_CLOEXEC);
    const int fd = ::memfd_create("devices", MFD_CLOEXEC);
    const std::size_t size = std::strlen(devices_text);
    if (fd >= 0 && ::write(fd, devices_text, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct numbers_row {
    const char* name;
    const char* devices;
    const char* node;
    // -1: none.
    long major_number;
    long minor_number;
};

void PrintTo(const numbers_row& row, std::ostream* out)
{
    *out << row.name;
}

class DeviceNumbers : public ::testing::TestWithParam<numbers_row> {
protected:
    void SetUp() override { m_previous = places::places_detail::set_opener(open_devices); }
    void TearDown() override { places::places_detail::set_opener(m_previous); }

private:
    places::places_detail::opener m_previous = nullptr;
};

// A device's numbers are the driver's major, as the kernel lists it among
// the block devices (a character device of that name is not it), and its
// index times the minors each device takes; a driver with no major gives
// none. Any other name is its node's in "/dev": none when that is no block
// device.
TEST_P(DeviceNumbers, AreTheDriversScheme)
{
    const numbers_row& row = GetParam();
    devices_text = row.devices;
    places::places_detail::forget();
    const std::optional<dev_t> numbers = sys::block_device_number(row.node);
    if (row.major_number < 0) {
        EXPECT_FALSE(numbers.has_value()) << major(*numbers) << ":" << minor(*numbers);
        return;
    }
    ASSERT_TRUE(numbers.has_value());
    EXPECT_EQ(major(*numbers), static_cast<unsigned>(row.major_number));
    EXPECT_EQ(minor(*numbers), static_cast<unsigned>(row.minor_number));
}

constexpr char listed[] = "Character devices:\n  1 mem\n240 krtcc\n\nBlock devices:\n  7 loop\n  8 sd\n252 krtcc\n"
                          "253 device-mapper\n";
constexpr char character_only[] = "Character devices:\n240 krtcc\n\nBlock devices:\n  7 loop\n";

INSTANTIATE_TEST_SUITE_P(OfEachName, DeviceNumbers,
                         ::testing::Values(numbers_row{"first", listed, "/dev/krtcc0", 252, 0},
                                           numbers_row{"third", listed, "/dev/krtcc3", 252, 48},
                                           numbers_row{"bare_name", listed, "krtcc3", 252, 48},
                                           numbers_row{"highest", listed, "/dev/krtcc65535", 252, 65535 * 16},
                                           numbers_row{"above_the_highest", listed, "/dev/krtcc65536", -1, -1},
                                           numbers_row{"leading_zero", listed, "/dev/krtcc03", -1, -1},
                                           numbers_row{"not_a_block_node", listed, "/dev/null", -1, -1},
                                           numbers_row{"no_index", listed, "/dev/krtcc", -1, -1},
                                           numbers_row{"character_device_only", character_only, "/dev/krtcc0", -1, -1},
                                           numbers_row{"unlisted", "", "/dev/krtcc0", -1, -1}),
                         [](const ::testing::TestParamInfo<numbers_row>& info) {
                             return std::string(info.param.name);
                         });

// The kernel makes the text anew at each read from its start: a second
// read through the descriptor held gives the whole text again.
TEST(KernelFiles, ReadAnewFromTheStart)
{
    places::places_detail::forget();
    std::string first;
    std::string second;
    std::error_code ec;
    ASSERT_TRUE(places::read(places::kernel_file::devices, first, ec)) << ec.message();
    ASSERT_TRUE(places::read(places::kernel_file::devices, second, ec)) << ec.message();
    EXPECT_NE(first.find("Block devices:"), std::string::npos) << first;
    EXPECT_EQ(first, second);
}

}  // namespace
