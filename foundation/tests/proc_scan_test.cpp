/*
 * Tests the os::detail parsers for mountinfo lines, mount-field escapes, device numbers, fdinfo,
 * maps and status text, feeding them literal strings so no live /proc is read. Each parser is
 * checked on well-formed input and on truncated or malformed lines, which must be skipped or
 * rejected rather than half parsed. Mount lookups are checked to match on the major:minor field,
 * never on the source text.
 */
#include "proc_scan.h"

#include <gtest/gtest.h>

namespace os::detail {
// Declared in os::detail so argument-dependent lookup finds it when gtest prints a device_mount in
// a failure message, as id:dir.
void PrintTo(const device_mount& m, std::ostream* os)
{
    *os << m.id << ":" << m.dir;
}
// Adds major:minor so a wrong device number is visible in the failure output.
void PrintTo(const typed_mount& m, std::ostream* os)
{
    *os << m.id << ":" << m.dir << " (" << m.major << ":" << m.minor << ")";
}
}  // namespace os::detail

namespace {

using namespace os::detail;

TEST(ProcScan, DeviceNameAndNumbers)
{
    // Only a leading "/dev/" is stripped: a bare name passes unchanged, and "/dev/" deeper in a
    // path leaves it whole.
    EXPECT_EQ(device_name("/dev/krtcc0"), "krtcc0");
    EXPECT_EQ(device_name("loop3"), "loop3");
    EXPECT_EQ(device_name("/tmp/dev/x"), "/tmp/dev/x");

    int32_t major = 0;
    int32_t minor = 0;
    // Takes "major:minor" with a trailing newline; "7:12\n" gives 7 and 12.
    ASSERT_TRUE(parse_device_numbers("7:12\n", major, minor));
    EXPECT_EQ(major, 7);
    EXPECT_EQ(minor, 12);
    // Rejected inputs are empty text, a missing number on either side, non-digits, trailing junk,
    // and a minus sign followed by junk.
    for (const char* bad : {"", "\n", "7", "7:", ":1", "a:1", "7:1x", "7:-1x"}) {
        EXPECT_FALSE(parse_device_numbers(bad, major, minor)) << bad;
    }
}

TEST(ProcScan, MountFieldEscapes)
{
    // Escapes are three octal digits: \040 is a space, \011 a tab, \012 a newline and \134 a
    // backslash.
    EXPECT_EQ(unescape_mount_field("/mnt/my\\040disk"), "/mnt/my disk");
    EXPECT_EQ(unescape_mount_field("a\\011b\\012c\\134d"), "a\tb\nc\\d");
    // A backslash not followed by three octal digits stays literal, such as \e or a trailing \04;
    // \999 also stays, since 9 is not octal.
    EXPECT_EQ(unescape_mount_field("no\\escape\\04"), "no\\escape\\04");
    EXPECT_EQ(unescape_mount_field("\\999"), "\\999");
}

// Holds two mounts of 7:1, one with an escaped space, and mount 38, a tmpfs whose source reads
// /dev/loop10 but whose numbers are 0:52. The "broken" line and the line whose id is "x" must be
// skipped.
constexpr char mountinfo[] = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                             "35 22 7:1 / /nrv/user12 rw shared:20 - ext4 /dev/loop1 rw\n"
                             "36 22 7:10 / /nrv/user1 rw shared:21 - ext4 /dev/loop10 rw\n"
                             "37 22 7:1 / /mnt/my\\040disk rw shared:20 - ext4 /dev/loop1 rw\n"
                             "38 22 0:52 / /nrv/user2 rw shared:22 - tmpfs /dev/loop10 rw\n"
                             "broken\n"
                             "x 22 7:10 / /nrv/x rw - ext4 /dev/loop10 rw\n";

// Every mount of the exact numbers, its directory decoded; never one that
// only bears the device's name as its source.
TEST(ProcScan, MountsComeFromTheExactDeviceNumbers)
{
    using mounts = std::vector<device_mount>;
    // 7:1 gives mounts 35 and 37 in table order, with 37's directory decoded. 7:10 gives only 36:
    // mount 38 has the right source but the wrong numbers, and the "x" line has no numeric id.
    EXPECT_EQ(find_mounts(mountinfo, "7:1"), (mounts{{35, "/nrv/user12"}, {37, "/mnt/my disk"}}));
    EXPECT_EQ(find_mounts(mountinfo, "7:10"), (mounts{{36, "/nrv/user1"}}));
    EXPECT_EQ(find_mounts(mountinfo, "7:2"), mounts{});
    EXPECT_EQ(find_mounts("", "7:1"), mounts{});
    // Lines cut off before the mount point yield nothing.
    EXPECT_EQ(find_mounts("short line\nx 22 7:1\n40 22 7:1 /\n", "7:1"), mounts{});
}

// The mounts of a type, as the field after "-" names it, with the numbers
// each bears; a source or a directory that only reads like the type is none.
TEST(ProcScan, MountsOfATypeComeWithTheirNumbers)
{
    // Decoys: 42 has type fuse.btrfs, 43 has source "btrfs" but type tmpfs, the "x" line has a
    // non-numeric id, and 44 ends at "-" with no type.
    constexpr char table[] = "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
                             "40 22 0:52 / /nrv/alice rw shared:20 - btrfs /dev/krtcc0 rw,space_cache=v2\n"
                             "41 22 0:53 /sub /mnt/my\\040disk rw - btrfs /dev/krtcc1 rw\n"
                             "42 22 0:54 / /nrv/btrfs rw - fuse.btrfs btrfs rw\n"
                             "43 22 0:55 / /nrv/bob rw - tmpfs btrfs rw\n"
                             "x 22 0:56 / /nrv/x rw - btrfs /dev/krtcc2 rw\n"
                             "44 22 0:57 / /nrv/y rw -\n";
    using mounts = std::vector<typed_mount>;
    // Only 40 and 41 match. 41's root "/sub" does not matter, its directory is decoded, and each
    // major and minor comes from the third field.
    EXPECT_EQ(find_mounts_of_type(table, "btrfs"), (mounts{{40, "/nrv/alice", 0, 52}, {41, "/mnt/my disk", 0, 53}}));
    EXPECT_EQ(find_mounts_of_type(table, "ext4"), (mounts{{22, "/", 8, 1}}));
    EXPECT_EQ(find_mounts_of_type(table, "xfs"), mounts{});
}

struct WithinCase {
    const char* path;
    const char* dir;
    bool within;
    // Gives each instance a readable name in the gtest output.
    friend void PrintTo(const WithinCase& c, std::ostream* os) { *os << c.path << "_in_" << c.dir; }
};

class ProcScanWithin : public ::testing::TestWithParam<WithinCase> {};

TEST_P(ProcScanWithin, MatchesOnlyAtAPathBoundary)
{
    EXPECT_EQ(is_within(GetParam().path, GetParam().dir), GetParam().within);
}

// A path is within dir when it equals dir or continues with '/', so "/nrv/user12" shares a prefix
// with "/nrv/user1" but not a boundary. "/" contains every path, and an empty dir contains none.
INSTANTIATE_TEST_SUITE_P(Paths, ProcScanWithin,
                         ::testing::Values(WithinCase{"/nrv/user1", "/nrv/user1", true},
                                           WithinCase{"/nrv/user1/docs", "/nrv/user1", true},
                                           WithinCase{"/nrv/user12", "/nrv/user1", false},
                                           WithinCase{"/nrv/user12/docs", "/nrv/user1", false},
                                           WithinCase{"/home/x/nrv/user1", "/nrv/user1", false},
                                           WithinCase{"/nrv", "/nrv/user1", false},
                                           WithinCase{"/mnt/my disk/a", "/mnt/my disk", true},
                                           WithinCase{"/anything", "/", true}, WithinCase{"/nrv/user1", "", false}));

TEST(ProcScan, FdinfoMountId)
{
    // The value follows "mnt_id:" after a tab or a space.
    EXPECT_EQ(fdinfo_mount_id("pos:\t0\nflags:\t0100002\nmnt_id:\t36\nino:\t12\n"), 36);
    EXPECT_EQ(fdinfo_mount_id("mnt_id: 7"), 7);
    EXPECT_EQ(fdinfo_mount_id("pos:\t0\nflags:\t02\n"), std::nullopt);
    // The first mnt_id line decides: a non-number there gives nullopt even though a later line is
    // valid.
    EXPECT_EQ(fdinfo_mount_id("mnt_id:\tx\nmnt_id:\t5\n"), std::nullopt);
    EXPECT_EQ(fdinfo_mount_id(""), std::nullopt);
}

TEST(ProcScan, MapsDeviceNumbersAreHex)
{
    // The fourth field holds the device as hex major:minor, so 07:0a is 7:10 and 08:01 is 8:1.
    constexpr char maps[] = "55d0c0a00000-55d0c0a02000 r--p 00000000 08:01 1234   /usr/bin/cat\n"
                            "7f0000000000-7f0000001000 rw-s 00000000 07:0a 12     /nrv/user1/file\n"
                            "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0      [stack]\n"
                            "short line\n";
    EXPECT_TRUE(maps_use_device(maps, 7, 10));
    EXPECT_TRUE(maps_use_device(maps, 8, 1));
    EXPECT_FALSE(maps_use_device(maps, 7, 1));
    // Reading the field as decimal, or swapping major and minor, must not match.
    EXPECT_FALSE(maps_use_device(maps, 10, 7));
    EXPECT_FALSE(maps_use_device("", 0, 0));
    // A query for 0:0 matches the anonymous and stack entries.
    EXPECT_TRUE(maps_use_device(maps, 0, 0));  // anonymous mappings carry 00:00
}

// The ids come from the "Uid:" line alone, all four of them, or not at all:
// a name or a "Gid:" line that looks alike gives nothing.
TEST(ProcScan, UserIdsComeFromTheUidLine)
{
    const std::string head = "Name:\tsh\nUmask:\t0022\nState:\tS (sleeping)\n";
    std::array<uint32_t, 4> uids{};
    // Reads the four ids in the order given on the Uid: line and ignores the Gid: line.
    ASSERT_TRUE(parse_user_ids(head + "Uid:\t1000\t0\t0\t1001\nGid:\t5\t5\t5\t5\n", uids));
    EXPECT_EQ(uids, (std::array<uint32_t, 4>{1000, 0, 0, 1001}));
    // 4294967294 fits in uint32_t, while 4294967296 (2^32) below is rejected as overflow.
    ASSERT_TRUE(parse_user_ids("Uid:\t4294967294\t1\t2\t3", uids));
    EXPECT_EQ(uids, (std::array<uint32_t, 4>{4294967294u, 1, 2, 3}));
    // Rejected inputs are no Uid: line, only a Gid: line, three or five ids, a non-number,
    // overflow, and "Uid:" that does not start a line.
    for (const std::string& bad :
         {head, head + "Gid:\t1\t1\t1\t1\n", std::string("Uid:\t1\t2\t3\n"), std::string("Uid:\t1\t2\t3\t4\t5\n"),
          std::string("Uid:\t1\t2\tx\t4\n"), std::string("Uid:\t1\t2\t3\t4294967296\n"),
          std::string("Name:\tUid:\t1\t2\t3\t4\n")}) {
        EXPECT_FALSE(parse_user_ids(bad, uids)) << bad;
    }
}

}  // namespace
