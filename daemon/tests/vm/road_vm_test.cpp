// The road of a user's disk on the real driver: created by the
// administrator, mounted by the user's session with the key the session
// opener recovers, written, unmounted, mounted again; what lands on the
// image; and the order in which Create and Mount refuse.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "disk_vm.h"
#include "host/krtcc_storage.h"
#include "session/system_iface.h"

namespace nrvtest::vm {
namespace {

namespace fs = std::filesystem;
namespace sys = dbus_iface::system;

const std::string marker = "a line only the disk's owner should read back";

struct stat stat_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
    ::sync();
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool holds(const byte_vector& bytes, const std::string& text)
{
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// The disk is released: no krtcc device, no loop device over its image,
// nothing mounted on its directory.
void expect_released(const disk_user& user)
{
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(user.image).empty());
    EXPECT_EQ(mount_at(mount_dir(user.who.login)).source, "");
}

using Road = DiskVm;

TEST_F(Road, CreateMountWriteUnmountAndMountAgain)
{
    const disk_user alice = add_user("alice");
    const byte_vector packed_before = [&] {
        test_client early = session_of(alice);
        return early.call(sys::user_manage::user::get_material()).payload;
    }();

    const client_answer created = create(alice);
    ASSERT_TRUE(created.ok) << created.describe();
    const struct stat image = stat_of(alice.image);
    EXPECT_TRUE(S_ISREG(image.st_mode));
    // Root's alone: the user never opens her image.
    EXPECT_EQ(image.st_mode & 07777, 0600u);
    EXPECT_EQ(image.st_uid, 0u);
    EXPECT_EQ(image.st_gid, 0u);
    EXPECT_EQ(static_cast<std::uint64_t>(image.st_size), default_size);
    expect_released(alice);
    expect_error(create(alice), code::disk_created, "nrvctl");

    test_client session = session_of(alice);
    EXPECT_EQ(session.call(sys::disk_manage::user::is_created()).status, 1u) << "IsCreated must answer yes";
    EXPECT_EQ(status_of(session), disk_status::created);
    // The material now is the symmetric container alone, which the password
    // opens: no longer the packed container given at registration.
    const client_answer material = session.call(sys::user_manage::user::get_material());
    ASSERT_TRUE(material.ok) << material.describe();
    EXPECT_NE(material.payload, packed_before);

    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    const std::string dir = mount_dir("alice");
    const struct stat top = stat_of(dir);
    EXPECT_EQ(top.st_uid, alice.who.uid);
    EXPECT_EQ(top.st_mode & 07777, 0700u);
    const mount_entry mounted = mount_at(dir);
    EXPECT_EQ(mounted.source.rfind("/dev/krtcc", 0), 0u) << mounted.source;
    for (const char* option : {"nosuid", "nodev", "dirsync"})
        EXPECT_NE(("," + mounted.options + ",").find(std::string(",") + option + ","), std::string::npos)
            << option << " missing from " << mounted.options;
    const client_answer status = session.call(sys::disk_manage::user::get_status());
    ASSERT_TRUE(status.ok) << status.describe();
    EXPECT_EQ(status.payload, (byte_vector{2, 0, 0, 0}));
    EXPECT_EQ(krtcc_devices().size(), 1u);
    EXPECT_EQ(loops_over(alice.image).size(), 1u);

    fs::create_directories(dir + "/notes");
    write_file(dir + "/notes/marker.txt", marker);
    const client_answer unmounted = session.call(sys::disk_manage::user::unmount());
    ASSERT_TRUE(unmounted.ok) << unmounted.describe();
    EXPECT_EQ(status_of(session), disk_status::unmounted);
    expect_released(alice);
    EXPECT_FALSE(fs::exists(dir + "/notes/marker.txt"));

    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    EXPECT_EQ(read_file(dir + "/notes/marker.txt"), marker);
    ASSERT_TRUE(session.call(sys::disk_manage::user::unmount()).ok);
    expect_released(alice);
}

// A login with dots is a login like any other: its disk is made, mounted on
// "/nrv/<login>" and released.
TEST_F(Road, ADottedLoginsDiskIsCreatedMountedAndReleased)
{
    const disk_user doe = add_user("j.doe");
    const client_answer created = create(doe);
    ASSERT_TRUE(created.ok) << created.describe();
    EXPECT_EQ(stat_of(doe.image).st_uid, 0u);
    test_client session = session_of(doe);
    ASSERT_NO_FATAL_FAILURE(mount(session, doe));
    const std::string dir = mount_dir("j.doe");
    EXPECT_EQ(dir, "/nrv/j.doe");
    EXPECT_EQ(mount_at(dir).source.rfind("/dev/krtcc", 0), 0u);
    EXPECT_EQ(stat_of(dir).st_uid, doe.who.uid);
    write_file(dir + "/marker.txt", marker);
    ASSERT_TRUE(session.call(sys::disk_manage::user::unmount()).ok);
    expect_released(doe);
    ASSERT_NO_FATAL_FAILURE(mount(session, doe));
    EXPECT_EQ(read_file(dir + "/marker.txt"), marker);
    ASSERT_TRUE(session.call(sys::disk_manage::user::unmount()).ok);
    expect_released(doe);
}

TEST_F(Road, MountAndUnmountByTheDisksIdentifier)
{
    const disk_user alice = add_user("alice");
    ASSERT_TRUE(create(alice).ok);
    test_client session = session_of(alice);
    const std::string uuid = disk_uuid(session);
    ASSERT_FALSE(uuid.empty());
    const std::string other = "0f0e0d0c-0b0a-4908-8706-050403020100";
    const byte_vector key = disk_key(session, alice.password);

    expect_error(call(session, sys::disk_manage::user::mount_uuid(), disk_control(other, key)), code::uuid_not_found,
                 "database");
    expect_released(alice);
    const client_answer mounted = call(session, sys::disk_manage::user::mount_uuid(), disk_control(uuid, key));
    ASSERT_TRUE(mounted.ok) << mounted.describe();
    EXPECT_EQ(status_of(session), disk_status::mounted);
    EXPECT_EQ(mount_at(mount_dir("alice")).source.rfind("/dev/krtcc", 0), 0u);

    expect_error(call(session, sys::disk_manage::user::unmount_uuid(), disk_control(other)), code::uuid_not_found,
                 "database");
    EXPECT_EQ(status_of(session), disk_status::mounted);
    const client_answer unmounted = call(session, sys::disk_manage::user::unmount_uuid(), disk_control(uuid));
    ASSERT_TRUE(unmounted.ok) << unmounted.describe();
    EXPECT_EQ(status_of(session), disk_status::unmounted);
    expect_released(alice);
}

// The image holds the driver's header and ciphertext only: no copy of what
// was written, and the ext4 superblock (device sector 2, backing sector 12)
// decrypts under the user's key with the host's copy of the driver's crypto.
TEST_F(Road, TheImageHoldsOnlyCiphertext)
{
    const disk_user alice = add_user("alice");
    ASSERT_TRUE(create(alice).ok);
    test_client session = session_of(alice);
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    write_file(mount_dir("alice") + "/marker.txt", marker);
    ASSERT_TRUE(session.call(sys::disk_manage::user::unmount()).ok);

    const byte_vector image = file_bytes(alice.image);
    ASSERT_EQ(image.size(), default_size);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 8), "KRTCCHDR");
    EXPECT_FALSE(holds(image, marker));
    EXPECT_FALSE(holds(image, "marker.txt"));

    const byte_vector key = disk_key(session, alice.password);
    ASSERT_EQ(key.size(), 32u);
    std::uint8_t sector[512];
    std::memcpy(sector, image.data() + 12 * 512, sizeof(sector));
    // ext4's magic 0xEF53 lies at byte 56 of the superblock.
    EXPECT_FALSE(sector[56] == 0x53 && sector[57] == 0xef) << "the superblock is in clear";
    ASSERT_EQ(krtcc_storage_decrypt(2, key.data(), 12, sector, 1), 0);
    EXPECT_EQ(sector[56], 0x53);
    EXPECT_EQ(sector[57], 0xef);
}

}  // namespace
}  // namespace nrvtest::vm
