// Which file-system types a directory of mkfs programs offers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "foundation/nrvpath.h"
#include "mount_ops.h"

namespace {

// A disk is formatted empty and with "-q": a file system whose mkfs builds
// an image from a tree of files (cramfs, erofs) or for flash (jffs2, ubifs),
// or whose mkfs refuses "-q" (bfs, minix), is never offered, since every
// format with it would fail; nor is one without Unix owners (fat in any of
// its names, exfat), whose root and files no mount could give to the disk's
// owner alone. btrfs is, its mounts tied to their device by the kernel's
// list of its devices.
TEST(FsTypes, TakesOnlyNamesBeginningWithMkfsDotOfTypesMadeEmpty)
{
    char templ[] = "/tmp/nrv-fstypes-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const std::string dir = templ;
    const char* names[] = {"mkfs.ext4",   "mkfs.xfs",   "mkfs",       "xmkfs.foo",  "mkfs.",     "fsck.ext4",
                           "mkfs.cramfs", "mkfs.erofs", "mkfs.jffs2", "mkfs.ubifs", "mkfs.bfs",  "mkfs.minix",
                           "mkfs.btrfs",  "mkfs.fat",   "mkfs.vfat",  "mkfs.msdos", "mkfs.exfat"};
    for (const char* name : names) {
        std::ofstream(dir + "/" + name) << "#!/bin/sh\n";
    }
    std::vector<std::string> types = sys::get_supported_fs_list(dir);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"btrfs", "ext4", "xfs"}));

    for (const char* name : names) {
        ::unlink((dir + "/" + name).c_str());
    }
    ::rmdir(dir.c_str());
    EXPECT_TRUE(sys::get_supported_fs_list(dir).empty());
}

// What this machine's /sbin offers, the daemon's own mkfs run makes on an
// empty image: an offered type that fails would fail every disk asked for
// with it. The image is as large as the largest minimum of the common
// types (xfs asks for 300 MiB), and sparse.
TEST(FsTypes, EveryOfferedTypeFormatsAnEmptyImage)
{
    char templ[] = "/tmp/nrv-fsmade-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const std::string image = std::string(templ) + "/image";
    const std::vector<std::string> types = sys::get_supported_fs_list(nrvpath::sbin_dir);
    EXPECT_FALSE(types.empty());
    for (const std::string& type : types) {
        std::filesystem::remove(image);
        std::ofstream(image).flush();
        std::filesystem::resize_file(image, std::uintmax_t{512} << 20);
        std::error_code ec;
        EXPECT_TRUE(sys::mkfs(image, type, ec)) << type << ": " << ec.message();
    }
    std::filesystem::remove_all(templ);
}

TEST(FsTypes, ATypeMustNameAnEntryOfSbin)
{
    for (const char* type : {"", ".", "..", "../sbin/mkfs.ext4", "ext4/", "no-such-type"}) {
        EXPECT_FALSE(sys::check_support_fs(type)) << type;
    }
    std::error_code ec;
    EXPECT_FALSE(sys::mkfs("/dev/null", "../bin/true", ec));
    EXPECT_EQ(ec, std::error_code(EINVAL, std::generic_category()));
}

}  // namespace
