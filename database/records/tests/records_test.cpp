// The records that travel between programs: their exact bytes, and how they
// read short, empty or odd input.

#include <gtest/gtest.h>

#include "database/datastore.h"
#include "database/entry_info.h"
#include "database/requests.h"
#include "test_support.h"

using namespace dbtest;

namespace {

// Identifier shared by the disk in the extended entry and by the disk control record.
const char* const disk_uuid = "01234567-89ab-cdef-0123-456789abcdef";

// Exact bytes EntryInfo must produce for root, id 0, the admin kind and no disk. Any change to the
// order, width or count of its items breaks this match.
const bytes info_plain_golden = hex("2d00000000000000"
                                    "04000000 726f6f74"
                                    "08000000 0000000000000000"
                                    "08000000 00f1536500000000"
                                    "04000000 00100000"
                                    "01000000 00");

// Exact bytes for the entry from extended_info. The five disk items follow the set flag, making
// ten items in all.
const bytes info_extended_golden =
    hex("8e00000000000000"
        "05000000 616c696365"
        "08000000 0300000000000000"
        "08000000 00f1536500000000"
        "04000000 00200000"
        "01000000 01"
        "24000000 30313233343536372d383961622d636465662d303132332d343536373839616263646566"
        "14000000 2f7661722f6e727676642f616c6963652e696d67"
        "08000000 0010000000000000"
        "08000000 64f1536500000000"
        "04000000 02000000");

// Built through the constructor taking a disk, which is what sets extend.
EntryInfo extended_info()
{
    return {"alice", 3, 1700000000, entry_type::user,
            EntryInfo::Extended(disk_uuid, "/var/nrvvd/alice.img", 4096, 1700000100, DiskStateInfo::mounted)};
}

}  // namespace

// Checks both directions: serialize must match the golden byte for byte, and reading the golden
// must restore each field with the flag false.
TEST(EntryInfo, PlainEncodingIsFiveItemsEndingInAZeroFlag)
{
    EntryInfo info("root", 0, 1700000000, entry_type::admin);
    EXPECT_EQ(info.serialize(), info_plain_golden);

    EntryInfo read;
    read.deserialize(info_plain_golden);
    EXPECT_FALSE(read.is_extend());
    EXPECT_EQ(read.name, "root");
    EXPECT_EQ(read.id, 0u);
    EXPECT_EQ(read.container_time, 1700000000);
    EXPECT_EQ(read.type, entry_type::admin);
}

TEST(EntryInfo, ExtendedEncodingCarriesTheDiskPart)
{
    EXPECT_EQ(extended_info().serialize(), info_extended_golden);

    EntryInfo read;
    read.deserialize(info_extended_golden);
    ASSERT_TRUE(read.is_extend());
    EXPECT_EQ(read.name, "alice");
    EXPECT_EQ(read.id, 3u);
    EXPECT_EQ(read.type, entry_type::user);
    EXPECT_EQ(read.disk.uuid, disk_uuid);
    EXPECT_EQ(read.disk.path, "/var/nrvvd/alice.img");
    EXPECT_EQ(read.disk.size, 4096u);
    EXPECT_EQ(read.disk.creation_time, 1700000100);
    EXPECT_EQ(read.disk.status, DiskStateInfo::mounted);
    // Writing the read entry again gives the same bytes, so the round trip loses nothing.
    EXPECT_EQ(read.serialize(), info_extended_golden);
}

TEST(EntryInfo, ReusedRecordDropsTheDiskOfAnEarlierReading)
{
    EntryInfo read;
    read.deserialize(info_extended_golden);
    // A plain reading after an extended one must clear the disk. deserialize does this in its else
    // branch; without it, the earlier disk would remain.
    read.deserialize(info_plain_golden);
    EXPECT_FALSE(read.is_extend());
    EXPECT_TRUE(read.disk.uuid.empty());
    EXPECT_TRUE(read.disk.path.empty());
    EXPECT_EQ(read.disk.size, 0u);
    EXPECT_EQ(read.disk.status, DiskStateInfo::none);
    // Extended converts to false once its status is back to none.
    EXPECT_FALSE(read.disk);
}

TEST(EntryInfo, FlagOfAnotherWidthIsFalseAndDiskItemsAreNotRead)
{
    auto items = items_of(info_extended_golden);
    // Item 4 is the extend flag, after name, id, time and kind. A two-byte item is not the width
    // of bool, so it reads as false and the disk items stay unread.
    items[4] = {0x01, 0x00};
    EntryInfo read;
    read.deserialize(list_of(items));
    EXPECT_FALSE(read.is_extend());
    EXPECT_TRUE(read.disk.uuid.empty());
}

TEST(EntryProfile, EncodesTypeAsFourLittleEndianBytes)
{
    const bytes golden = hex("1d00000000000000"
                             "05000000 616c696365"
                             "08000000 0300000000000000"
                             "04000000 00200000");
    // The kind is written through its underlying unsigned int, which gives a four-byte item.
    entry_profile profile("alice", 3, entry_type::user);
    EXPECT_EQ(profile.serialize(), golden);

    entry_profile read;
    // desiarialize is the reader itself; deserialize only forwards to it.
    read.desiarialize(golden);
    EXPECT_EQ(read.name, "alice");
    EXPECT_EQ(read.id, 3u);
    EXPECT_EQ(read.type, entry_type::user);
}

TEST(Requests, GoldenEncodingsAndRoundTrips)
{
    const bytes disk_golden = hex("3100000000000000"
                                  "05000000 616c696365"
                                  "10000000 2f7661722f6e727676642f612e696d67"
                                  "04000000 65787434"
                                  "08000000 0010000000000000");
    // Disk writes three text items and then a 64-bit size, in field order.
    Container::Disk disk("alice", "/var/nrvvd/a.img", "ext4", 4096);
    EXPECT_EQ(disk.serialize(), disk_golden);
    Container::Disk disk_read;
    disk_read.deserialize(disk_golden);
    EXPECT_EQ(disk_read.user, "alice");
    EXPECT_EQ(disk_read.path, "/var/nrvvd/a.img");
    EXPECT_EQ(disk_read.fs, "ext4");
    EXPECT_EQ(disk_read.size, 4096u);

    const bytes profile_golden = hex("1b00000000000000"
                                     "05000000 616c696365"
                                     "0e000000 2f746d702f616c6963652e6b6579");
    Container::Profile profile("alice", "/tmp/alice.key");
    EXPECT_EQ(profile.serialize(), profile_golden);
    Container::Profile profile_read;
    profile_read.deserialize(profile_golden);
    EXPECT_EQ(profile_read.user, "alice");
    EXPECT_EQ(profile_read.path, "/tmp/alice.key");

    const bytes control_golden = hex("4c00000000000000"
                                     "24000000 30313233343536372d383961622d636465662d303132332d343536373839616263646566"
                                     "20000000 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    DiskControl control(disk_uuid);
    // The control data is 32 bytes counting up from 0, used as a disk key.
    for (unsigned char i = 0; i < 32; ++i)
        control.data.push_back(i);
    EXPECT_EQ(control.serialize(), control_golden);
    DiskControl control_read;
    control_read.deserialize(control_golden);
    EXPECT_EQ(control_read.uuid, disk_uuid);
    EXPECT_EQ(control_read.data, control.data);

    const bytes connector_golden = hex("1500000000000000"
                                       "09000000 3132372e302e302e31"
                                       "04000000 901f0000");
    ConnectorInfo connector("127.0.0.1", 8080);
    EXPECT_EQ(connector.serialize(), connector_golden);
    ConnectorInfo connector_read;
    connector_read.deserialize(connector_golden);
    EXPECT_EQ(connector_read.address, "127.0.0.1");
    EXPECT_EQ(connector_read.port, 8080);
}

TEST(Requests, EmptyInputChangesNothing)
{
    // Each record gets values first, so an unchanged value after reading {} proves that the
    // empty-input check returned early.
    Container::Disk disk("u", "p", "f", 9);
    Container::Profile profile("u", "p");
    DiskControl control("id");
    control.data = {1};
    ConnectorInfo connector;
    EntryInfo info = extended_info();
    entry_profile prof("u", 5, entry_type::admin);
    Container::Keystore keystore;
    keystore.key_material = {1};

    disk.deserialize({});
    profile.deserialize({});
    control.deserialize({});
    connector.deserialize({});
    info.deserialize({});
    prof.desiarialize({});
    keystore.deserialize({});

    EXPECT_EQ(disk.size, 9u);
    EXPECT_EQ(disk.user, "u");
    EXPECT_EQ(profile.path, "p");
    EXPECT_EQ(control.data, bytes{1});
    // The default connector keeps port -1 and an empty address.
    EXPECT_EQ(connector.port, -1);
    EXPECT_TRUE(connector.address.empty());
    // The extended entry keeps its disk part, because empty input returns before the flag is read.
    EXPECT_TRUE(info.is_extend());
    EXPECT_EQ(prof.id, 5u);
    EXPECT_EQ(keystore.key_material, bytes{1});
}

TEST(Requests, IntegersAreReadOnlyFromItemsOfTheirWidth)
{
    ConnectorInfo connector;
    // A two-byte item where a 32-bit port is expected reads as 0, not as a partial value.
    connector.deserialize(list_of({text_bytes("host"), {0x90, 0x1f}}));
    EXPECT_EQ(connector.address, "host");
    EXPECT_EQ(connector.port, 0);

    Container::Disk disk;
    // With only one item present, the later reads get nothing: texts come out empty and the size
    // comes out 0.
    disk.deserialize(list_of({text_bytes("alice")}));
    EXPECT_EQ(disk.user, "alice");
    EXPECT_TRUE(disk.path.empty());
    EXPECT_EQ(disk.size, 0u);

    // Stopped connector: -1 keeps its meaning on the wire.
    ConnectorInfo stopped;
    // stopped_read starts with port 1, so finding -1 after reading shows the value came from the
    // bytes.
    ConnectorInfo stopped_read("x", 1);
    stopped_read.deserialize(stopped.serialize());
    EXPECT_EQ(stopped_read.port, -1);
}

TEST(Keystore, EncodingAndWhenItCountsAsSet)
{
    const bytes golden = hex("0d00000000000000"
                             "03000000 010203"
                             "02000000 0405");
    Container::Keystore keystore;
    keystore.key_material = {1, 2, 3};
    keystore.parameter = {4, 5};
    // A keystore counts as set only when both key material and parameter are non-empty. half, with
    // key material alone, is false.
    EXPECT_TRUE(keystore);
    EXPECT_EQ(keystore.serialize(), golden);

    Container::Keystore read;
    read.deserialize(golden);
    EXPECT_EQ(read.key_material, keystore.key_material);
    EXPECT_EQ(read.parameter, keystore.parameter);

    Container::Keystore half;
    half.key_material = {1};
    EXPECT_FALSE(half);

    // The move clears the source, so keystore converts to false afterwards.
    Container::Keystore moved(std::move(keystore));
    EXPECT_TRUE(moved);
    EXPECT_FALSE(keystore);  // NOLINT(bugprone-use-after-move): the source is left empty
    auto& self = moved;
    // Self-move-assignment leaves the keystore intact, because the operator skips when both sides
    // are the same object.
    moved = std::move(self);
    EXPECT_TRUE(moved);
}

namespace {

// The list that serialize builds from the values set in PackedListOfFiveItems, with {0xee, 0xee}
// as the sealed keystore in first place.
const bytes datastore_golden = hex("2a00000000000000"
                                   "02000000 eeee"
                                   "01000000 c1"
                                   "02000000 c2c3"
                                   "10000000 000102030405060708090a0b0c0d0e0f"
                                   "01000000 77");

}  // namespace

TEST(Datastore, PackedListOfFiveItems)
{
    Container::Datastore store;
    store.service.key_container = {0xc1};
    store.service.symmetric_container = {0xc2, 0xc3};
    for (unsigned char i = 0; i < 16; ++i)
        store.ephemeral.iv.push_back(i);
    store.ephemeral.wrapped_key = {0x77};
    EXPECT_EQ(store.serialize({0xee, 0xee}), datastore_golden);

    Container::Datastore read;
    // deserialize hands back the first item as the sealed keystore and puts the other four into
    // the parts.
    EXPECT_EQ(read.deserialize(datastore_golden), (bytes{0xee, 0xee}));
    EXPECT_EQ(read.service.key_container, store.service.key_container);
    EXPECT_EQ(read.service.symmetric_container, store.service.symmetric_container);
    EXPECT_EQ(read.ephemeral.iv, store.ephemeral.iv);
    EXPECT_EQ(read.ephemeral.wrapped_key, store.ephemeral.wrapped_key);

    Container::Datastore untouched;
    untouched.service.key_container = {9};
    // Empty input returns no sealed keystore and leaves the parts as they were.
    EXPECT_TRUE(untouched.deserialize({}).empty());
    EXPECT_EQ(untouched.service.key_container, bytes{9});
}

TEST(Datastore, ServicePartOnlyFromExactlyFiveItems)
{
    auto five = items_of(datastore_golden);
    struct Case {
        const char* name;
        bytes packed;
        bool accepted;
    };
    auto four = five;
    // Removing or adding one item makes the count differ from five, which unpack(packed) checks
    // before reading any item.
    four.pop_back();
    auto six = five;
    six.push_back({0});
    const Case cases[] = {
        {"five items", datastore_golden, true},
        {"four items", list_of(four), false},
        {"six items", list_of(six), false},
        {"empty", {}, false},
        {"garbage", hex("ffffffffffffffff0100000000"), false},
    };
    for (const auto& c : cases) {
        // The case name appears in any failure reported from this iteration.
        SCOPED_TRACE(c.name);
        Container::Datastore store;
        store.service.key_container = {9};
        // The IV is set so that the check below can show the ephemeral part is never read.
        store.ephemeral.iv = {8};
        EXPECT_EQ(store.unpack(c.packed), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(store.service.key_container, bytes{0xc1});
            EXPECT_EQ(store.service.symmetric_container, (bytes{0xc2, 0xc3}));
        } else {
            // A refused input leaves the service part as it was, because the count is checked
            // before any item is read.
            EXPECT_EQ(store.service.key_container, bytes{9});
        }
        // Only the service part is read.
        EXPECT_EQ(store.ephemeral.iv, bytes{8});
    }
}
