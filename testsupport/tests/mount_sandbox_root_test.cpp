// The sandbox keeps what a test mounts out of the namespace it was entered
// from, whether "/" is a mount point or not (a chroot into a plain directory).
// The namespace it leaves is a "machine" of the test's own whose scratch tmpfs
// is shared, as a booted machine's "/" is, so a mount that escaped would show
// up there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/forked_checks.h"
#include "testsupport/mount_sandbox.h"

namespace fs = std::filesystem;
using nrvtest::exit_status;
using nrvtest::mount_sandbox;
using nrvtest::one_shot;
using nrvtest::start_child;

namespace {

// What is mounted on path in the calling process's namespace: the root of
// each such mount within its file system ("/" for a whole tmpfs).
std::vector<std::string> mounts_at(const std::string& path)
{
    std::vector<std::string> found;
    std::ifstream table("/proc/self/mountinfo");
    std::string id, parent, device, root, point;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        if (fields >> id >> parent >> device >> root >> point && point == path)
            found.push_back(root);
    }
    return found;
}

// Whether the calling process's "/" is a mount point: a chroot into a plain
// directory shows no mount there.
bool root_is_mount_point()
{
    return !mounts_at("/").empty();
}

bool is_empty_dir(const std::string& path)
{
    std::error_code ec;
    return fs::is_empty(path, ec) && !ec;
}

class MountSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for mount namespaces";
        char templ[] = "/tmp/nrv-sandbox-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr) << std::strerror(errno);
        m_base = templ;
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!m_base.empty())
            fs::remove_all(m_base, ignored);
    }

    std::string m_base;
};

enum class what { tmpfs, read_only_bind };

struct sandbox_case {
    const char* name;
    bool chroot;  // into a plain directory; otherwise "/" as the test finds it
    what mount;
};

TEST_F(MountSandbox, MountsStayInsideAndGoAwayAtTeardown)
{
    const sandbox_case cases[] = {
        {"tmpfs", false, what::tmpfs},
        {"read-only bind", false, what::read_only_bind},
        {"tmpfs in a chroot", true, what::tmpfs},
        {"read-only bind in a chroot", true, what::read_only_bind},
    };
    for (const sandbox_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = m_base;
        const pid_t machine_pid = start_child([&] {
            // The machine: a private namespace of its own (nothing reaches
            // the real one) with a shared scratch tmpfs.
            mount_sandbox machine;
            std::error_code ec;
            ASSERT_TRUE(machine.enter(ec)) << ec.message();
            ASSERT_TRUE(machine.mount_tmpfs(base, "size=8m,mode=0755", ec)) << ec.message();
            ASSERT_EQ(::mount(nullptr, base.c_str(), nullptr, MS_SHARED, nullptr), 0) << std::strerror(errno);
            const std::string root = base + "/root";
            for (const char* dir : {"", "/target", "/source"})
                ASSERT_EQ(::mkdir((root + dir).c_str(), 0755), 0) << std::strerror(errno);
            std::ofstream(root + "/source/from-source") << "source";
            const std::string target = root + "/target";

            ::signal(SIGPIPE, SIG_IGN);
            one_shot mounted;
            one_shot checked;
            const pid_t test_pid = start_child([&] {
                mounted.become_sender();
                checked.become_receiver();
                std::string top = root;
                if (c.chroot) {
                    ASSERT_EQ(::chroot(root.c_str()), 0) << std::strerror(errno);
                    ASSERT_EQ(::chdir("/"), 0);
                    top = "";
                }
                mount_sandbox sandbox;
                std::error_code ec;
                ASSERT_TRUE(sandbox.enter(ec)) << ec.message();
                const bool mount_point = root_is_mount_point();
                EXPECT_FALSE(c.chroot && mount_point);
                EXPECT_EQ(sandbox.root_is_private(), mount_point);
                const std::string here = top + "/target";
                if (c.mount == what::tmpfs) {
                    ASSERT_TRUE(sandbox.mount_tmpfs(here, "size=1m", ec)) << ec.message();
                    std::ofstream(here + "/marker") << "inside";
                    EXPECT_TRUE(fs::exists(here + "/marker"));
                } else {
                    ASSERT_TRUE(sandbox.bind(top + "/source", here, true, ec)) << ec.message();
                    EXPECT_TRUE(fs::exists(here + "/from-source"));
                    EXPECT_LT(::open((here + "/marker").c_str(), O_CREAT | O_WRONLY, 0600), 0);
                    EXPECT_EQ(errno, EROFS);
                }
                mounted.signal();
                EXPECT_TRUE(checked.wait());
                sandbox.unmount_all();
                EXPECT_TRUE(is_empty_dir(here)) << "the sandbox's own view after teardown";
            });
            mounted.become_receiver();
            checked.become_sender();
            ASSERT_TRUE(mounted.wait()) << "the sandboxed process ended early: " << exit_status(test_pid);
            EXPECT_TRUE(is_empty_dir(target)) << "the machine sees nothing the sandbox mounted";
            for (const std::string& mounted_root : mounts_at(target))
                EXPECT_EQ(mounted_root, "/root/target") << "only an empty bind of the directory onto itself";
            checked.signal();
            EXPECT_EQ(exit_status(test_pid), 0);
            EXPECT_TRUE(mounts_at(target).empty()) << "teardown leaves the machine as it was";
        });
        EXPECT_EQ(exit_status(machine_pid), 0);
    }
}

TEST_F(MountSandbox, RefusesToMountBeforeEntering)
{
    mount_sandbox sandbox;
    std::error_code ec;
    EXPECT_FALSE(sandbox.mount_tmpfs(m_base, "size=1m", ec));
    EXPECT_EQ(ec, std::errc::operation_not_permitted);
    EXPECT_FALSE(sandbox.bind("/usr", m_base, true, ec));
    EXPECT_EQ(ec, std::errc::operation_not_permitted);
    EXPECT_TRUE(mounts_at(m_base).empty()) << "the machine's namespace is untouched";
}

}  // namespace
