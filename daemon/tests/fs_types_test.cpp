// Which file-system types a directory of mkfs programs offers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/nrvpath.h"
#include "mount_ops.h"

namespace {

// The types a disk is made with: those the kernel mounts by itself (the
// daemon's mount runs no helper program) and that keep a Unix owner and
// mode for every file, so that a disk's root is its owner's alone, and of
// those only the ones whose "mkfs.<type>" is there. Any other "mkfs." is
// never offered: one of a file system without Unix owners (fat in any of
// its names, exfat, ntfs through its FUSE helper), one built from a tree of
// files (cramfs, erofs) or for flash (jffs2, ubifs), one whose mkfs refuses
// "-q" (bfs, minix), and any type not known to keep owners.
const std::vector<std::string> allowed = {"btrfs", "ext2", "ext3", "ext4", "xfs"};

TEST(FsTypes, OffersOnlyTheAllowedTypesWhoseMkfsIsThere)
{
    char templ[] = "/tmp/nrv-fstypes-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const std::string dir = templ;
    const char* names[] = {"mkfs.ext4",  "mkfs.xfs",   "mkfs",        "xmkfs.foo",   "mkfs.",      "fsck.ext4",
                           "mkfs.btrfs", "mkfs.ext2",  "mkfs.cramfs", "mkfs.erofs",  "mkfs.jffs2", "mkfs.ubifs",
                           "mkfs.bfs",   "mkfs.minix", "mkfs.fat",    "mkfs.vfat",   "mkfs.msdos", "mkfs.exfat",
                           "mkfs.ntfs",  "mkfs.xyz",   "mkfs.f2fs",   "mkfs.ext4.x", "xmkfs.ext3"};
    for (const char* name : names) {
        std::ofstream(dir + "/" + name) << "#!/bin/sh\n";
    }
    std::vector<std::string> types = sys::get_supported_fs_list(dir);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"btrfs", "ext2", "ext4", "xfs"}));

    for (const char* name : names) {
        ::unlink((dir + "/" + name).c_str());
    }
    ::rmdir(dir.c_str());
    EXPECT_TRUE(sys::get_supported_fs_list(dir).empty());
}

// Every allowed type is offered here (install-deps brings each one's mkfs)
// and the daemon's own mkfs run makes it on an empty image: an offered type
// that fails would fail every disk asked for with it. The image is as large
// as the largest minimum of them (xfs asks for 300 MiB), and sparse.
TEST(FsTypes, EveryOfferedTypeFormatsAnEmptyImage)
{
    char templ[] = "/tmp/nrv-fsmade-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const std::string image = std::string(templ) + "/image";
    std::vector<std::string> types = sys::get_supported_fs_list(nrvpath::sbin_dir);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, allowed) << "a mkfs is missing: scripts/install-deps.sh";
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
    std::error_code ec;
    for (const char* type : {"", ".", "..", "../sbin/mkfs.ext4", "ext4/", "no-such-type"}) {
        EXPECT_FALSE(sys::check_support_fs(type, ec)) << type;
        EXPECT_FALSE(ec) << type << ": " << ec.message();
    }
    EXPECT_FALSE(sys::mkfs("/dev/null", "../bin/true", ec));
    EXPECT_EQ(ec, std::error_code(EINVAL, std::generic_category()));
}

}  // namespace
