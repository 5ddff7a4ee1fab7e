// "/make_disk" as the panel asks it, on the real krtcc driver and GOST
// modules in the test VM: the daemon makes and formats the user's disk,
// "/status" then shows it, and the session's reply time is its own again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "disk_steps.h"
#include "foundation/nrvpath.h"
#include "krtcc/krtcc_ioctl.h"
#include "support/served_endpoints.h"
#include "support/workstation.h"

namespace {

using testing::HasSubstr;

// Each test runs as root in the test VM with the krtcc control device present, a fresh workstation
// and a new image directory.
class MakeDisk : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "runs as root in the test VM";
        ASSERT_EQ(::access(KRTCC_CONTROL_PATH, F_OK), 0) << "the VM's command inserts krtcc before the tests";
        m_ws = std::make_unique<nrvtest::workstation>();
        // mkdir fails if the directory already exists, so setup asserts that the image directory
        // is not there beforehand.
        ASSERT_EQ(::mkdir(nrvpath::vd_image_dir, 0755), 0) << std::strerror(errno);
    }

    void TearDown() override
    {
        // The server goes first; its destructor sends SIGTERM and expects exit 0, before any
        // device is released.
        m_served.reset();
        // Attached krtcc devices are released only when some remain.
        if (m_ws && !nrvtest::vm::krtcc_devices().empty()) {
            EXPECT_TRUE(nrvtest::vm::release_everything({})) << "the machine is not the test VM";
        }
    }

    std::unique_ptr<nrvtest::workstation> m_ws;
    std::unique_ptr<nrvtest::served_endpoints> m_served;
};

TEST_F(MakeDisk, TheUsersDiskIsMadeAndShown)
{
    // alice only owns the disk. The server runs as admin, after admin's session is opened with the
    // password.
    const nrvtest::account alice = m_ws->add_user("alice", "alice secret");
    const nrvtest::account& admin = m_ws->admin();
    std::string shown;
    ASSERT_EQ(m_ws->open_with_password(admin, m_ws->admin_password(), {}, &shown), 0) << shown;
    const std::string program = m_ws->sandbox().install_program(NRVFACE_ENDPOINT_SERVER);
    m_served = std::make_unique<nrvtest::served_endpoints>(*m_ws, program, admin, "/nonexistent");
    ASSERT_TRUE(m_served->ready()) << m_served->server().err();
    // Making and formatting the image under emulation takes minutes.
    m_served->max_time_s = 900;

    // 16777216 bytes is 16 MiB, which is what the image size check below expects (16 << 20).
    EXPECT_EQ(m_served->post("/make_disk", R"({"username":"alice","filename":"alice","fs":"ext4","size":16777216})"),
              R"({"status":{"code":0,"info":"success"}})");
    const std::string image = std::string(nrvpath::vd_image_dir) + "/alice.vd";
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0) << std::strerror(errno);
    // The image belongs to root (uid 0), not to alice.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), std::uint64_t{16} << 20);

    // The status must list alice with exactly one disk at that path and size, with a nonzero
    // creationDate.
    EXPECT_THAT(
        m_served->get("/status"),
        testing::MatchesRegex(
            R"(.*"users":\[\{"id":[0-9]+,"name":"alice","date":"[^"]+","disks":\[\{"id":"[^"]+","path":"/var/nrvvd/alice.vd","size":16777216,"status":[0-9],"creationDate":[1-9][0-9]*\}\]\}\].*)"));
    // After the disk is made, the session's reply time reads 60000 again.
    EXPECT_EQ(m_served->get("/reply_time"), R"({"status":{"code":0,"info":"success"},"data":{"replyTime":60000}})");
    // No krtcc device is left attached once the disk is made.
    EXPECT_TRUE(nrvtest::vm::krtcc_devices().empty());
}

}  // namespace
