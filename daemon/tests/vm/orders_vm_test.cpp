// The order in which Create and Mount refuse, and the driver's refusals:
// each answers its error with the worker's warning, leaves no device, keeps
// the disk's status and leaves the image as it was.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>

#include "database/requests.h"
#include "disk_vm.h"
#include "session/system_iface.h"

namespace nrvtest::vm {
namespace {

namespace fs = std::filesystem;
namespace sys = dbus_iface::system;

const std::string kept = "a file that was there first";

using Orders = DiskVm;

TEST_F(Orders, CreateChecksCallerModuleUserDiskAndTypeBeforeTheFile)
{
    const disk_user alice = add_user("alice");
    const disk_user bob = add_user("bob");
    ASSERT_TRUE(create(bob).ok);
    test_client alices = session_of(alice);
    const std::string taken = "/var/nrvvd/taken.img";
    ASSERT_TRUE(put_bytes(taken, bytes_of(kept)));
    ::chmod(taken.c_str(), 0600);

    struct row {
        const char* what;
        std::string user;
        std::string path;
        std::string type;
        int error;
        const char* category;
    };
    const std::string fresh = "/var/nrvvd/fresh.img";
    const row rows[] = {
        {"an unregistered user", "nobody", fresh, "ext4", code::user_not_found, "database"},
        {"an unregistered user, an unknown type", "nobody", fresh, "nosuchfs", code::user_not_found, "database"},
        {"a user with a disk", "bob", fresh, "ext4", code::disk_created, "nrvctl"},
        {"a user with a disk, an unknown type", "bob", fresh, "nosuchfs", code::disk_created, "nrvctl"},
        {"an unknown type", "alice", fresh, "nosuchfs", code::fs_unsupported, "nrvctl"},
        {"an empty type", "alice", fresh, "", code::fs_unsupported, "nrvctl"},
        {"a file already at the path", "alice", taken, "ext4", EEXIST, "system"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        expect_error(create(r.user, r.path, r.type), r.error, r.category);
        EXPECT_FALSE(exists(fresh));
    }
    EXPECT_EQ(file_bytes(taken), bytes_of(kept));

    // From a user's session, whoever it names.
    expect_error(call(alices, sys::disk_manage::admin::create(),
                      Container::Disk("alice", fresh, "ext4", default_size).serialize()),
                 code::session_not_open, "nrvctl");

    // Without the driver the request is refused before its payload is read:
    // an empty one would otherwise name no user (1029).
    ASSERT_NO_FATAL_FAILURE(unload_krtcc());
    expect_error(create("nobody", fresh), code::module_not_loaded, "nrvctl");
    expect_error(call(admin(), sys::disk_manage::admin::create(), {}), code::module_not_loaded, "nrvctl");
    expect_error(create("alice", fresh), code::module_not_loaded, "nrvctl");
    EXPECT_FALSE(exists(fresh));
    // Mount too: a 16-byte key would otherwise be refused for itself.
    test_client bobs = session_of(bob);
    expect_error(call(bobs, sys::disk_manage::user::mount(), byte_vector(16, 1)), code::module_not_loaded, "nrvctl");
    ASSERT_NO_FATAL_FAILURE(load_krtcc());

    // A file system that mkfs cannot make on an empty device, or whose mkfs
    // refuses "-q", is not one the daemon formats: refused before any file
    // is made.
    for (const char* type : {"cramfs", "minix"}) {
        SCOPED_TRACE(type);
        expect_error(create("alice", alice.image, type), code::fs_unsupported, "nrvctl");
        EXPECT_FALSE(exists(alice.image));
    }

    // An image of less than one sector: the loop device's set-up says why
    // it fails (the driver answers the same for an image too small for its
    // metadata), and nothing is left.
    for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{511}}) {
        SCOPED_TRACE(size);
        expect_error(create("alice", alice.image, "ext4", size), EINVAL, "system");
        EXPECT_FALSE(exists(alice.image));
        EXPECT_TRUE(krtcc_devices().empty());
        EXPECT_TRUE(loops_over(alice.image).empty());
    }
    expect_error(create("alice", alice.image, "ext4", 512), EINVAL, "generic");
    EXPECT_FALSE(exists(alice.image));

    // A format that fails: 16 KiB leave the driver 11 KiB, too few for
    // ext4, whose mkfs exits with 1: the program's failure with its status,
    // not the errno that shares the number.
    const client_answer small = create("alice", alice.image, "ext4", 16 * 1024);
    expect_error(small, 1, "mkfs");
    EXPECT_EQ(small.message, "The file-system program ended with exit status 1") << small.describe();
    EXPECT_FALSE(exists(alice.image));
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(alice.image).empty());
    EXPECT_EQ(status_of(alices), disk_status::none);
    // The failure left nothing recorded: the same request with a good type
    // succeeds.
    EXPECT_TRUE(create(alice).ok);
}

TEST_F(Orders, MountChecksDiskImageDirectoryAndMountInThatOrder)
{
    const disk_user alice = add_user("alice");
    const disk_user bob = add_user("bob");
    ASSERT_TRUE(create(bob).ok);
    test_client alices = session_of(alice);
    test_client bobs = session_of(bob);
    const byte_vector key = disk_key(bobs, bob.password);
    const std::string dir = mount_dir("bob");

    expect_error(call(alices, sys::disk_manage::user::mount(), key), code::disk_not_created, "nrvctl");

    struct row {
        const char* what;
        bool image_gone;
        bool directory_gone;
        int error;
    };
    const row rows[] = {
        {"the image deleted", true, false, code::disk_missing},
        {"the image and the directory deleted", true, true, code::disk_missing},
        {"the directory deleted", false, true, code::mount_dir_missing},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.image_gone)
            fs::rename(bob.image, bob.image + ".away");
        if (r.directory_gone)
            fs::rename(dir, dir + ".away");
        expect_error(call(bobs, sys::disk_manage::user::mount(), key), r.error, "nrvctl");
        EXPECT_TRUE(krtcc_devices().empty());
        if (r.image_gone)
            fs::rename(bob.image + ".away", bob.image);
        if (r.directory_gone)
            fs::rename(dir + ".away", dir);
        EXPECT_EQ(status_of(bobs), disk_status::created);
    }

    // A key of 16 bytes is refused before any device is made.
    const client_answer short_key =
        call(bobs, sys::disk_manage::user::mount(), byte_vector(key.begin(), key.begin() + 16));
    EXPECT_FALSE(short_key.ok);
    EXPECT_EQ(short_key.status, 255u) << short_key.describe();
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(bob.image).empty());
    EXPECT_EQ(status_of(bobs), disk_status::created);

    ASSERT_TRUE(call(bobs, sys::disk_manage::user::mount(), key).ok);
    expect_error(call(bobs, sys::disk_manage::user::mount(), key), code::disk_mounted, "nrvctl");
    EXPECT_EQ(krtcc_devices().size(), 1u);
    EXPECT_EQ(loops_over(bob.image).size(), 1u);
    ASSERT_TRUE(bobs.call(sys::disk_manage::user::unmount()).ok);
    expect_error(bobs.call(sys::disk_manage::user::unmount()), code::disk_unmounted, "nrvctl");
}

using DriverErrors = DiskVm;

// What the driver refuses passes through in the generic category, each with
// the worker's warning; both devices are released, the status stays and the
// image is not written.
TEST_F(DriverErrors, EachRefusalLeavesTheDiskAsItWas)
{
    const disk_user alice = add_user("alice");
    ASSERT_TRUE(create(alice).ok);
    test_client session = session_of(alice);
    const byte_vector key = disk_key(session, alice.password);
    ASSERT_EQ(key.size(), 32u);
    const byte_vector original = file_bytes(alice.image);
    ASSERT_EQ(original.size(), default_size);

    struct row {
        const char* what;
        std::function<void(byte_vector& image, byte_vector& key)> damage;
        int error;
    };
    const row rows[] = {
        {"a wrong 32-byte key", [](byte_vector&, byte_vector& k) { k[0] ^= 1; }, EKEYREJECTED},
        // The header's hash size is 20 or 32.
        {"a damaged header", [](byte_vector& image, byte_vector&) { image[27] = 7; }, EUCLEAN},
        {"no header on an image that is not all zero",
         [](byte_vector& image, byte_vector&) { std::fill(image.begin(), image.begin() + 8, 'x'); }, EMEDIUMTYPE},
        // The device comes up; ext4 finds no superblock in device sector 2.
        {"a damaged superblock",
         [](byte_vector& image, byte_vector&) { std::fill(image.begin() + 12 * 512, image.begin() + 13 * 512, 0x5a); },
         EINVAL},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        byte_vector image = original;
        byte_vector used = key;
        r.damage(image, used);
        ASSERT_TRUE(put_bytes(alice.image, image));
        box().journal().clear();

        expect_error(call(session, sys::disk_manage::user::mount(), used), r.error, "generic");
        EXPECT_TRUE(box().journal().wait_for(daemon_line(
            journal_priority::warning, "Unable to mount the disk: " + std::generic_category().message(r.error))));
        EXPECT_TRUE(krtcc_devices().empty());
        EXPECT_TRUE(loops_over(alice.image).empty());
        EXPECT_EQ(mount_at(mount_dir("alice")).source, "");
        EXPECT_EQ(status_of(session), disk_status::created);
        EXPECT_TRUE(file_bytes(alice.image) == image) << "the image was written";
        ASSERT_TRUE(put_bytes(alice.image, original));
    }
    // Undamaged, it mounts.
    ASSERT_TRUE(call(session, sys::disk_manage::user::mount(), key).ok);
    ASSERT_TRUE(session.call(sys::disk_manage::user::unmount()).ok);

    // Too small for the driver's header: the image goes again.
    const disk_user bob = add_user("bob");
    box().journal().clear();
    expect_error(create(bob, 5000), EINVAL, "generic");
    EXPECT_TRUE(box().journal().wait_for(
        daemon_line(journal_priority::warning, "Unable to create a disk: " + std::generic_category().message(EINVAL))));
    EXPECT_FALSE(exists(bob.image));
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(bob.image).empty());
}

}  // namespace
}  // namespace nrvtest::vm
