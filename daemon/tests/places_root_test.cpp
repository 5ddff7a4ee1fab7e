// The kernel's files the daemon holds open (places.h) as a process that
// forks and changes its mount namespace reads them: what it reads is always
// its own namespace's, as it is now.
#include "places.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "mount_table.h"
#include "testsupport/mount_sandbox.h"

namespace {

// Whether the process's mount table, as the daemon reads it, has a mount on
// directory.
bool mounted_on(const std::string& directory)
{
    std::error_code ec;
    const std::vector<sys::mount_entry> table = sys::read_mount_table(ec);
    return !ec && sys::find_mount(table, directory).has_value();
}

// The parent reads its table first, so that the child starts with the
// parent's descriptors. The child, another process, reads its own; then it
// enters a namespace of its own, mounts a tmpfs there, and reads the mount
// on its next read; the parent's table never shows it.
TEST(KernelFiles, TheMountTableIsTheProcesssOwnAndFollowsItsNamespace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace and a mount";
    char made[] = "/tmp/nrv-places-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const std::string directory = made;
    ASSERT_FALSE(mounted_on(directory));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The sandbox makes its mounts private, in a chroot too, where "/"
        // is no mount point; the child ends without undoing them.
        int step = 1;
        std::error_code ec;
        nrvtest::mount_sandbox box;
        if (!mounted_on(directory) && ++step && box.enter(ec) && ++step && box.mount_tmpfs(directory, "size=64k", ec) &&
            ++step && mounted_on(directory))
            std::_Exit(0);
        std::_Exit(step);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's step that failed, from 1";
    EXPECT_FALSE(mounted_on(directory)) << "the child's mount shows in the parent's table";
    ::rmdir(directory.c_str());
}

}  // namespace
