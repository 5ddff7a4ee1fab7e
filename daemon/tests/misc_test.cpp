// The disk-path and identifier checks, and the strict reading of a
// DiskControl that a request carries.
#include "misc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "database/database_error.h"
#include "database/requests.h"
#include "foundation/serializer.h"
#include "nrvctl_error.h"
#include "request_decode.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

// Makes a fresh directory under the system temp path with mkdtemp and removes it, with everything
// in it, on destruction through the error_code overload, so cleanup errors are dropped; if mkdtemp
// fails the path is empty, and copying is deleted.
class scratch {
public:
    scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "nrv-misc-XXXXXX").string();
        m_path = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~scratch()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    std::string at(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

TEST(DiskPaths, EachMissingPieceHasItsCodeInOrder)
{
    scratch dir;
    const std::string image = dir.at("disk.img");
    const std::string mount = dir.at("mnt");
    std::ofstream(image) << "x";
    fs::create_directory(mount);
    const std::string gone_image = dir.at("gone.img");
    const std::string gone_mount = dir.at("gone");

    struct row {
        std::string image;
        std::string directory;
        int code;  // 0: passes
    };
    // An empty path, image or directory, gives the same code as both empty; when both are missing,
    // the image's code is the one reported; a directory in the image's place passes this check.
    const row rows[] = {
        {"", mount, 8197},
        {image, "", 8197},
        {"", "", 8197},
        // Both missing: the image is named first.
        {gone_image, gone_mount, 8199},
        {gone_image, mount, 8199},
        {image, gone_mount, 8203},
        // A directory where the image should be still exists; the disk
        // requests find out what it is when they open it.
        {mount, mount, 0},
        {image, mount, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.image + " | " + r.directory);
        std::error_code ec;
        // check_disk_paths returns true exactly for the rows whose code is 0.
        EXPECT_EQ(misc::check_disk_paths(r.image, r.directory, ec), r.code == 0);
        if (r.code != 0)
            EXPECT_EQ(ec, make_error_code(static_cast<nrvctl_error>(r.code)));
        else
            EXPECT_FALSE(ec);
    }
}

TEST(DiskPaths, SuccessLeavesAnEarlierCodeAlone)
{
    scratch dir;
    std::ofstream(dir.at("i")) << "x";
    fs::create_directory(dir.at("m"));
    std::error_code ec = make_error_code(database_error::user_not_found);
    // A passing check leaves ec as it came in, here user_not_found.
    EXPECT_TRUE(misc::check_disk_paths(dir.at("i"), dir.at("m"), ec));
    EXPECT_EQ(ec, make_error_code(database_error::user_not_found));
}

TEST(UuidEqual, OnlyAParsedEqualIdentifierMatches)
{
    Uuid disk;
    ASSERT_TRUE(disk.parse("0f8fad5b-d9cb-469f-a165-70867728950e"));
    const Uuid null;

    struct row {
        const Uuid& uuid;
        std::string text;
        bool equal;
    };
    // Uppercase text matches, while a wrong length, braces, a NUL byte inside 36 bytes, or other
    // characters in place of the dashes do not.
    const row rows[] = {
        {disk, "0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {disk, "0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {disk, "0f8fad5b-d9cb-469f-a165-70867728950f", false},
        {disk, "", false},
        {disk, "0f8fad5b-d9cb-469f-a165-70867728950", false},
        {disk, "0f8fad5b-d9cb-469f-a165-70867728950e0", false},
        {disk, "{0f8fad5b-d9cb-469f-a165-70867728950}", false},
        {disk, std::string("0f8fad5b-d9cb-469f-a165-7086772\0950e", 36), false},
        {disk, "0f8fad5bxd9cbx469fxa165x70867728950e", false},
        // A disk never created has the null identifier; only its own text
        // names it, never a text that fails to parse.
        {null, "00000000-0000-0000-0000-000000000000", true},
        {null, "not an identifier", false},
        {null, "", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(misc::is_uuid_equal(r.uuid, r.text), r.equal);
    }
}

// Writes v as 8 bytes, least significant first, the width the payloads below use for a list's
// total.
bytes u64le(std::uint64_t v)
{
    bytes out;
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return out;
}

// Writes v as 4 bytes, least significant first, the width of each item's length.
bytes u32le(std::uint32_t v)
{
    bytes out;
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return out;
}

// Joins the parts in order into one buffer.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Takes the characters of s with no terminator.
bytes text(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

const std::string uuid_text = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(DecodeDiskControl, AWholeTwoItemListIsRead)
{
    // Written by hand: total 4+36+4+3, then the two items.
    const bytes payload = cat({u64le(47), u32le(36), text(uuid_text), u32le(3), bytes{1, 2, 3}});
    DiskControl record;
    std::error_code ec;
    // The total of 47 counts only the bytes after it: each item's 4-byte length followed by its
    // bytes.
    ASSERT_TRUE(request_decode::disk_control(payload, record, ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(record.uuid, uuid_text);
    EXPECT_EQ(record.data, (bytes{1, 2, 3}));

    // A DiskControl with no data, as an unmount or a material request sends it.
    const bytes no_data = DiskControl(uuid_text).serialize();
    DiskControl empty_data;
    ASSERT_TRUE(request_decode::disk_control(no_data, empty_data, ec));
    EXPECT_EQ(empty_data.uuid, uuid_text);
    EXPECT_TRUE(empty_data.data.empty());
}

TEST(DecodeDiskControl, MalformedPayloadsAreOneInvalidRequest)
{
    const bytes good = cat({u64le(47), u32le(36), text(uuid_text), u32le(3), bytes{1, 2, 3}});
    const bytes truncated(good.begin(), good.end() - 1);
    bytes trailing = good;
    trailing.push_back(0);

    struct row {
        const char* what;
        bytes payload;
    };
    // Worked totals: "three items" is 52 = 4+36 + 4+0 + 4+4 and is refused for its count, while 99
    // and 40 both disagree with the 47 item bytes, and an item length of 37 overruns its list.
    const row rows[] = {
        {"empty", {}},
        {"an empty list", u64le(0)},
        {"one item", cat({u64le(40), u32le(36), text(uuid_text)})},
        {"three items", cat({u64le(52), u32le(36), text(uuid_text), u32le(0), u32le(4), bytes{9, 9, 9, 9}})},
        {"truncated", truncated},
        {"a byte after the list", trailing},
        {"a total that lies long", cat({u64le(99), u32le(36), text(uuid_text), u32le(3), bytes{1, 2, 3}})},
        {"a total that lies short", cat({u64le(40), u32le(36), text(uuid_text), u32le(3), bytes{1, 2, 3}})},
        {"an item length that lies", cat({u64le(47), u32le(37), text(uuid_text), u32le(3), bytes{1, 2, 3}})},
        {"a length past the end", cat({u64le(8), u32le(0xffffffff), u32le(0)})},
        {"garbage", text("this is not an item list at all, just words")},
        {"a header alone", bytes(12, 0xff)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The record is preset to uuid_text and {7}, so the checks afterwards show that a refused
        // payload changes nothing.
        DiskControl record(uuid_text);
        record.data = {7};
        std::error_code ec;
        EXPECT_FALSE(request_decode::disk_control(r.payload, record, ec));
        EXPECT_EQ(ec, make_error_code(nrvctl_error::invalid_request));
        // Nothing of a refused payload reaches the record.
        EXPECT_EQ(record.uuid, uuid_text);
        EXPECT_EQ(record.data, bytes{7});
    }
}

TEST(DecodeDiskControl, AnIdentifierThatIsNotUtf8IsReadAndMatchesNoDisk)
{
    // The reader takes the text as it is; the comparison then refuses it,
    // which a worker answers as an unknown identifier.
    const bytes payload = cat({u64le(8 + 2), u32le(2), bytes{0xc3, 0x28}, u32le(0)});
    DiskControl record;
    std::error_code ec;
    ASSERT_TRUE(request_decode::disk_control(payload, record, ec));
    Uuid disk;
    ASSERT_TRUE(disk.parse(uuid_text));
    EXPECT_FALSE(misc::is_uuid_equal(disk, record.uuid));
}

TEST(MountDirectory, IsTheUsersNameUnderNrv)
{
    // The mount directory is "/nrv/" followed by the user name.
    EXPECT_EQ(misc::build_mount_dir("user1"), "/nrv/user1");
}

// Create's record: user, path, type and size, worked out by hand. No bytes
// at all read as a record that names no user, so the request is answered
// as an unknown user; anything else must be the whole four-item list.
TEST(DecodeDisk, AWholeFourItemListOrNothingIsRead)
{
    // The total of 48 covers four items, each a 4-byte length and then its bytes: 5, 15 and 4
    // characters, then the 8-byte size of 1 << 20.
    const bytes payload = cat({u64le(4 + 5 + 4 + 15 + 4 + 4 + 4 + 8), u32le(5), text("alice"), u32le(15),
                               text("/var/nrvvd/a.vd"), u32le(4), text("ext4"), u32le(8), u64le(1 << 20)});
    Container::Disk record;
    std::error_code ec;
    ASSERT_TRUE(request_decode::disk(payload, record, ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(record.user, "alice");
    EXPECT_EQ(record.path, "/var/nrvvd/a.vd");
    EXPECT_EQ(record.fs, "ext4");
    EXPECT_EQ(record.size, 1u << 20);

    record = Container::Disk("bob", "/p", "xfs", 9);
    // An empty payload is accepted and replaces the whole record with an empty one, user "" and
    // size 0, so nothing of bob's remains.
    ASSERT_TRUE(request_decode::disk({}, record, ec));
    EXPECT_EQ(record.user, "");
    EXPECT_EQ(record.size, 0u);

    bytes trailing = payload;
    trailing.push_back(0);
    const bytes three_items = cat({u64le(4 + 5 + 4 + 15 + 4 + 4), u32le(5), text("alice"), u32le(15),
                                   text("/var/nrvvd/a.vd"), u32le(4), text("ext4")});
    // A trailing byte, only three items, one byte short, or plain words are each refused with
    // invalid_request and leave the record as bob's.
    for (const bytes& refused : {trailing, three_items, bytes(payload.begin(), payload.end() - 1), text("words")}) {
        Container::Disk kept("bob", "/p", "xfs", 9);
        std::error_code refusal;
        EXPECT_FALSE(request_decode::disk(refused, kept, refusal));
        EXPECT_EQ(refusal, make_error_code(nrvctl_error::invalid_request));
        EXPECT_EQ(kept.user, "bob");
    }
}

}  // namespace
