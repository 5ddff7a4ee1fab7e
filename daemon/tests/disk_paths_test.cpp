// The pure rules of where a disk may be: the form of an image path, and
// which devices found in use are a disk's own stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk_devices.h"
#include "disk_paths.h"

namespace {

TEST(ImagePath, OnlyANormalAbsolutePathNamesAFile)
{
    struct row {
        const char* path;
        bool normal;
    };
    const row rows[] = {
        {"/var/nrvvd/alice.img", true},
        {"/a", true},
        {"/var/nrvvd/..img", true},
        {"", false},
        {"/", false},
        {"var/nrvvd/alice.img", false},
        {"./alice.img", false},
        {"/var/nrvvd/", false},
        {"/var/nrvvd//alice.img", false},
        {"//var/nrvvd/alice.img", false},
        {"/var/nrvvd/./alice.img", false},
        {"/var/nrvvd/../nrvvd/alice.img", false},
        {"/var/nrvvd/..", false},
        {"/var/nrvvd/.", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(disk_paths::is_normal_absolute(r.path), r.normal);
    }
    EXPECT_EQ(disk_paths::parent_of("/var/nrvvd/alice.img"), "/var/nrvvd");
    EXPECT_EQ(disk_paths::name_of("/var/nrvvd/alice.img"), "alice.img");
    EXPECT_EQ(disk_paths::parent_of("/a"), "/");
}

// After a restart the daemon finds what an earlier run left: only an
// encrypting device mounted on the directory over the one loop device that
// holds the image is this disk's stack to take over. A name is never
// enough: the mount's numbers must be those the kernel gives the device it
// names, and no device of these rows is there (the VM tests take real
// stacks over).
TEST(InUse, OnlyAnEncryptingDeviceOverTheImagesOneLoopDeviceIsOwnStack)
{
    const auto mounted = [](const std::string& source) {
        sys::mount_entry entry;
        entry.mount_point = "/nrv/alice";
        entry.source = source;
        entry.fstype = "ext4";
        return entry;
    };
    struct row {
        const char* what;
        disk_devices::in_use found;
        bool any;
        bool own;
    };
    const row rows[] = {
        {"nothing", {std::nullopt, {}}, false, false},
        {"the name of a stack's mount", {mounted("/dev/krtcc0"), {"/dev/loop3"}}, true, false},
        {"a two-digit index", {mounted("/dev/krtcc12"), {"/dev/loop0"}}, true, false},
        {"a loop device alone", {std::nullopt, {"/dev/loop3"}}, true, false},
        {"a mount alone", {mounted("/dev/krtcc0"), {}}, true, false},
        {"the image on two loop devices", {mounted("/dev/krtcc0"), {"/dev/loop3", "/dev/loop4"}}, true, false},
        {"another device mounted", {mounted("/dev/sda1"), {"/dev/loop3"}}, true, false},
        {"the loop device itself mounted", {mounted("/dev/loop3"), {"/dev/loop3"}}, true, false},
        {"a tmpfs", {mounted("tmpfs"), {"/dev/loop3"}}, true, false},
        {"a source that only begins like one", {mounted("/dev/krtcc0x"), {"/dev/loop3"}}, true, false},
        {"no index", {mounted("/dev/krtcc"), {"/dev/loop3"}}, true, false},
        {"a signed index", {mounted("/dev/krtcc+1"), {"/dev/loop3"}}, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.found.any(), r.any);
        EXPECT_EQ(r.found.own_stack(), r.own);
    }
}

}  // namespace
