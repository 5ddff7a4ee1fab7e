// Which file-system types a directory of mkfs programs offers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "mount_ops.h"

namespace {

// A disk is formatted empty: a file system whose mkfs builds an image from
// a tree of files (cramfs, erofs) or for flash (jffs2, ubifs) is never
// offered, since its mkfs cannot make one on an empty device.
TEST(FsTypes, TakesOnlyNamesBeginningWithMkfsDotOfTypesMadeEmpty)
{
    char templ[] = "/tmp/nrv-fstypes-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const std::string dir = templ;
    const char* names[] = {"mkfs.ext4", "mkfs.xfs",    "mkfs",       "xmkfs.foo",  "mkfs.",
                           "fsck.ext4", "mkfs.cramfs", "mkfs.erofs", "mkfs.jffs2", "mkfs.ubifs"};
    for (const char* name : names) {
        std::ofstream(dir + "/" + name) << "#!/bin/sh\n";
    }
    std::vector<std::string> types = sys::get_supported_fs_list(dir);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"ext4", "xfs"}));

    for (const char* name : names) {
        ::unlink((dir + "/" + name).c_str());
    }
    ::rmdir(dir.c_str());
    EXPECT_TRUE(sys::get_supported_fs_list(dir).empty());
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
