// Database entries: their exact encodings, how they read short input, and the
// summaries they give of themselves.

#include <gtest/gtest.h>

#include "database/admin_entry.h"
#include "database/user_entry.h"
#include "test_support.h"

using namespace dbtest;

namespace {

// The disk record is kept as hex text so it can be spliced into user_golden and also compared on
// its own against the user's item 3.
const char* const disk_hex = "6600000000000000"
                             "08000000 0010000000000000"
                             "14000000 2f7661722f6e727676642f616c6963652e696d67"
                             "0a000000 2f6e72762f616c696365"
                             "04000000 65787434"
                             "10000000 0123456789abcdef0123456789abcdef"
                             "00000000"
                             "04000000 01000000"
                             "08000000 64f1536500000000";

// These are the exact bytes that sample_admin serializes to. The test checks them in both
// directions: writing matches, and reading them back re-serializes to the same bytes.
const bytes admin_golden = hex("3c00000000000000"
                               "08000000 0700000000000000"
                               "08000000 00f1536500000000"
                               "04000000 726f6f74"
                               "02000000 c001"
                               "01000000 50"
                               "02000000 aabb"
                               "01000000 5a"
                               "02000000 1122");

// Wrapping the first literal in std::string is needed because + cannot add two string literals
// together. The disk record sits in the middle as one nested item.
const bytes user_golden = hex(std::string("b000000000000000"
                                          "08000000 0300000000000000"
                                          "08000000 00f1536500000000"
                                          "05000000 616c696365"
                                          "6e000000") +
                              disk_hex +
                              "02000000 c002"
                              "00000000"
                              "01000000 aa"
                              "01000000 5b"
                              "00000000"
                              "01000000 33");

db::digest_function fixed_digest(bytes digest)
{
    // The lambda ignores the container and captures digest by value, so the stored hash is a known
    // value that the golden bytes can contain.
    return [digest](const bytes&) { return digest; };
}

db::AdminEntry sample_admin()
{
    // Identifier 7 and container time 1700000000 are the values the golden test reads back.
    db::AdminEntry admin(7);
    admin.set_name("root");
    admin.set_container({0xc0, 0x01}, fixed_digest({0x11, 0x22}), 1700000000);
    admin.set_public_key({0x50});
    admin.set_parameter({0xaa, 0xbb});
    admin.set_symmetric_material({0x5a});
    return admin;
}

void fill_disk(db::DiskEntry& disk)
{
    // Every disk field is set to a known value. This lets a later deserialize show whether it
    // overwrites, clears or keeps each one.
    disk.set_size(4096);
    disk.set_path("/var/nrvvd/alice.img");
    disk.set_mount_directory("/nrv/alice");
    disk.set_fs("ext4");
    disk.guid() = hex("0123456789abcdef0123456789abcdef");
    disk.set_status(DiskStateInfo::created);
    disk.set_creation_time(1700000100);
}

db::UserEntry sample_user()
{
    db::UserEntry user(3);
    user.set_name("alice");
    user.set_container({0xc0, 0x02}, fixed_digest({0x33}), 1700000000);
    user.set_parameter({0xaa});
    user.set_symmetric_material({0x5b});
    fill_disk(user.disk());
    return user;
}

}  // namespace

// The admin encoding is a list of eight items. Deserializing it restores each setter's value, and
// the digest result is returned by get_hash.
TEST(AdminEntry, GoldenEncodingOfEightItems)
{
    EXPECT_EQ(sample_admin().serialize(), admin_golden);
    EXPECT_EQ(items_of(admin_golden).size(), 8u);

    db::AdminEntry read;
    read.deserialize(admin_golden);
    EXPECT_EQ(read.get_id(), 7u);
    EXPECT_EQ(read.get_container_creation_time(), 1700000000);
    EXPECT_EQ(read.get_name(), "root");
    EXPECT_EQ(read.get_container(), (bytes{0xc0, 0x01}));
    EXPECT_EQ(read.get_public_key(), bytes{0x50});
    EXPECT_EQ(read.get_parameter(), (bytes{0xaa, 0xbb}));
    EXPECT_EQ(read.get_symmetric_material(), bytes{0x5a});
    EXPECT_EQ(read.get_hash(), (bytes{0x11, 0x22}));
    EXPECT_EQ(read.serialize(), admin_golden);
}

// The user encoding is a list of ten items. Item 3 is the whole disk record, itself a list of
// eight items, so the disk reads back through one nested deserialize.
TEST(UserEntry, GoldenEncodingOfTenItemsWithTheDiskAsOne)
{
    EXPECT_EQ(sample_user().serialize(), user_golden);
    const auto items = items_of(user_golden);
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items[3], hex(disk_hex));
    EXPECT_EQ(items_of(items[3]).size(), 8u);

    db::UserEntry read;
    read.deserialize(user_golden);
    EXPECT_EQ(read.get_id(), 3u);
    EXPECT_EQ(read.get_name(), "alice");
    EXPECT_EQ(read.get_hash(), bytes{0x33});
    // sample_user never sets an encrypted key, so that item is present but empty.
    EXPECT_TRUE(read.get_encrypted_key().empty());
    auto& disk = read.disk();
    EXPECT_EQ(disk.get_size(), 4096u);
    EXPECT_EQ(disk.get_path(), "/var/nrvvd/alice.img");
    EXPECT_EQ(disk.get_mount_directory(), "/nrv/alice");
    EXPECT_EQ(disk.get_fs(), "ext4");
    // str formats the 16 identifier bytes in dashed groups of 8, 4, 4, 4 and 12 hex digits.
    EXPECT_EQ(disk.guid().str(), "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(disk.get_status(), DiskStateInfo::created);
    EXPECT_EQ(disk.get_creation_time(), 1700000100);
    EXPECT_EQ(read.serialize(), user_golden);
}

// Even a default DiskEntry writes all eight items. Empty text fields become zero-length items,
// while the identifier item keeps its full 16 bytes.
TEST(DiskEntry, EmptyRecordEncoding)
{
    const bytes golden = hex("4400000000000000"
                             "08000000 0000000000000000"
                             "00000000"
                             "00000000"
                             "00000000"
                             "10000000 00000000000000000000000000000000"
                             "00000000"
                             "04000000 00000000"
                             "08000000 0000000000000000");
    EXPECT_EQ(db::DiskEntry().serialize(), golden);
}

TEST(DiskEntry, StoredStatusReadBack)
{
    struct Case {
        DiskStateInfo stored;
        DiskStateInfo read;
    };
    // No device of an earlier run survives it.
    const Case cases[] = {
        {DiskStateInfo::none, DiskStateInfo::none},
        {DiskStateInfo::created, DiskStateInfo::created},
        {DiskStateInfo::mounted, DiskStateInfo::unmounted},
        {DiskStateInfo::unmounted, DiskStateInfo::unmounted},
    };
    for (const auto& c : cases) {
        db::DiskEntry disk;
        fill_disk(disk);
        disk.set_status(c.stored);
        db::DiskEntry read;
        read.deserialize(disk.serialize());
        // The stored status is printed as an int so that a failing case can be told apart in the
        // output.
        EXPECT_EQ(read.get_status(), c.read) << static_cast<int>(c.stored);
    }
}

TEST(DiskEntry, ShortOrOddInput)
{
    db::DiskEntry disk;
    fill_disk(disk);
    // deserialize of empty input changes nothing: the size set by fill_disk, 4096, survives.
    disk.deserialize({});
    EXPECT_EQ(disk.get_size(), 4096u) << "an empty item leaves the record as it was";

    // An identifier item that is not 16 bytes names no disk, and nothing
    // beyond the item is read.
    for (std::size_t size : {0u, 15u, 17u}) {
        auto items = items_of(db::DiskEntry().serialize());
        items[4] = bytes(size, 0xab);
        db::DiskEntry read;
        // read is filled first so that a null identifier afterwards proves the wrong-sized item
        // cleared the identifier, rather than merely leaving a default one.
        fill_disk(read);
        read.deserialize(list_of(items));
        EXPECT_TRUE(read.guid().is_null()) << size;
    }
}

TEST(Entries, ShortListGivesEmptyTrailingFields)
{
    db::UserEntry user;
    // Only three items are given, the third being the name. Every field after it reads as empty,
    // and the disk status reads as none.
    user.deserialize(list_of({hex("0900000000000000"), hex("0100000000000000"), text_bytes("bob")}));
    EXPECT_EQ(user.get_id(), 9u);
    EXPECT_EQ(user.get_name(), "bob");
    EXPECT_TRUE(user.disk().guid().is_null());
    EXPECT_EQ(user.disk().get_status(), DiskStateInfo::none);
    EXPECT_TRUE(user.get_container().empty());
    EXPECT_TRUE(user.get_hash().empty());

    db::AdminEntry admin;
    // These items are 2 and 1 bytes wide, too short for the integer fields, so the identifier and
    // time stay 0 and the admin tests false.
    admin.deserialize(list_of({hex("0900"), hex("01")}));
    EXPECT_EQ(admin.get_id(), 0u) << "integers only from items of their width";
    EXPECT_EQ(admin.get_container_creation_time(), 0);
    EXPECT_FALSE(admin);
}

// A move carries the identifier and disk into the target. The source is reset to identifier 0,
// time 0, an empty disk and status none, and a moved-from admin tests false.
TEST(Entries, MovingLeavesNoIdentityBehind)
{
    db::UserEntry user = sample_user();
    db::UserEntry moved(std::move(user));
    EXPECT_EQ(moved.get_id(), 3u);
    EXPECT_EQ(moved.disk().get_size(), 4096u);
    EXPECT_EQ(user.get_id(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(user.get_container_creation_time(), 0);
    EXPECT_EQ(user.disk().get_size(), 0u);
    EXPECT_EQ(user.disk().get_status(), DiskStateInfo::none);

    db::AdminEntry admin = sample_admin();
    EXPECT_TRUE(admin);
    db::AdminEntry target;
    target = std::move(admin);
    EXPECT_TRUE(target);
    EXPECT_FALSE(admin);  // NOLINT(bugprone-use-after-move)
}

// profile gives each entry's type and name. info is extended only for a user whose disk is filled
// in, and in that case it carries the disk's identifier string, path, size, time and status.
TEST(Entries, ProfilesAndSummaries)
{
    db::AdminEntry admin = sample_admin();
    const entry_profile admin_profile = admin.profile();
    EXPECT_EQ(admin_profile.type, entry_type::admin);
    EXPECT_EQ(admin_profile.name, "root");
    const EntryInfo admin_info = admin.info();
    EXPECT_FALSE(admin_info.is_extend());
    EXPECT_EQ(admin_info.container_time, 1700000000);

    db::UserEntry no_disk(4);
    no_disk.set_name("bob");
    EXPECT_FALSE(no_disk.info().is_extend());
    EXPECT_EQ(no_disk.profile().type, entry_type::user);

    db::UserEntry user = sample_user();
    const EntryInfo info = user.info();
    ASSERT_TRUE(info.is_extend());
    EXPECT_EQ(info.type, entry_type::user);
    EXPECT_EQ(info.disk.uuid, "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(info.disk.path, "/var/nrvvd/alice.img");
    EXPECT_EQ(info.disk.size, 4096u);
    EXPECT_EQ(info.disk.creation_time, 1700000100);
    EXPECT_EQ(info.disk.status, DiskStateInfo::created);
}

TEST(Entries, SetContainerStoresDigestOfTheContainer)
{
    int calls = 0;
    db::AdminEntry admin;
    // set_container calls the digest function exactly once, on the container, and stores what it
    // returns as the hash. Reversing the bytes makes this visible: {1, 2, 3} gives {3, 2, 1}.
    admin.set_container(
        {1, 2, 3},
        [&](const bytes& data) {
            ++calls;
            return bytes(data.rbegin(), data.rend());
        },
        42);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(admin.get_hash(), (bytes{3, 2, 1}));
    EXPECT_EQ(admin.get_container(), (bytes{1, 2, 3}));
    EXPECT_EQ(admin.get_container_creation_time(), 42);
}
