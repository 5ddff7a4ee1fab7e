// The mount table as the "never mounted twice" checks read it.
#include "mount_table.h"

#include <gtest/gtest.h>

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

}  // namespace
