// nrvmkdisk as an administrator uses it at a terminal, on the real krtcc
// driver and GOST modules in the test VM: the owner typed at the prompt and
// every default accepted makes the user's disk; declining the default name
// ends the run before anything is asked of the proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk_steps.h"
#include "foundation/nrvpath.h"
#include "krtcc/krtcc_ioctl.h"
#include "support/workstation.h"

namespace {

using nrvtest::account;
using nrvtest::has_member;
using nrvtest::tool_run;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

const std::string name_question = "Virtual disk's name isn't specified.\nDisk name will be set by default: alice.vd";
const std::string fs_question = "Virtual disk's filesystem isn't specified.\nFilesystem will be set by default: ext4";
const std::string size_question = "Virtual disk's size isn't specified.\nDisk size will be set by default: 128 Mb";
const std::string yes_no = "? [y|N]: ";

class MakeDisk : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "runs as root in the test VM";
        ASSERT_EQ(::access(KRTCC_CONTROL_PATH, F_OK), 0) << "the VM's command inserts krtcc before the tests";
        m_ws = std::make_unique<nrvtest::workstation>();
        ASSERT_EQ(::mkdir(nrvpath::vd_image_dir, 0755), 0) << std::strerror(errno);
    }

    void TearDown() override
    {
        if (m_ws && !nrvtest::vm::krtcc_devices().empty()) {
            EXPECT_TRUE(nrvtest::vm::release_everything({})) << "the machine is not the test VM";
        }
    }

    std::unique_ptr<nrvtest::workstation> m_ws;
};

TEST_F(MakeDisk, OwnerTypedAndDefaultsAccepted)
{
    const account alice = m_ws->add_user("alice", "alice secret");
    const account& admin = m_ws->admin();
    std::string shown;
    ASSERT_EQ(m_ws->open_with_password(admin, m_ws->admin_password(), {}, &shown), 0) << shown;
    m_ws->watch_session(admin);
    const std::string image = std::string(nrvpath::vd_image_dir) + "/alice.vd";
    const std::string program = nrvtest::tool_program("nrvmkdisk");
    nrvtest::tool_options slow;
    slow.timeout_ms = 900000;

    // Declined: "Aborted.", success, and the proxy never hears of it.
    tool_run r = m_ws->run_tool(admin, {program}, {{"Owner name: ", "alice\n"}, {name_question + yes_no, "n"}});
    EXPECT_TRUE(r.script_done) << r.transcript;
    EXPECT_EQ(r.status, 0) << r.transcript;
    EXPECT_EQ(r.out, name_question + yes_no + "Aborted.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(m_ws->session_traffic(admin, 200), IsEmpty());
    EXPECT_NE(::access(image.c_str(), F_OK), 0);

    // Every default taken: the spinner turns while the daemon makes and
    // formats the image, then "Success".
    r = m_ws->run_tool(admin, {program},
                       {{"Owner name: ", "alice\n"},
                        {name_question + yes_no, "y"},
                        {fs_question + yes_no, "y"},
                        {size_question + yes_no, "y"}},
                       slow);
    EXPECT_TRUE(r.script_done) << r.transcript;
    EXPECT_EQ(r.status, 0) << r.transcript;
    EXPECT_EQ(r.err, "");
    const std::string questions = name_question + yes_no + fs_question + yes_no + size_question + yes_no;
    ASSERT_EQ(r.out.rfind(questions, 0), 0u) << r.out;
    const std::string waited = r.out.substr(questions.size());
    EXPECT_THAT(waited, testing::MatchesRegex("( [-\\\\|/]\r)+Success\n")) << waited;
    EXPECT_THAT(r.terminal, HasSubstr("Owner name: alice"));
    const std::vector<std::string> sent = m_ws->session_traffic(admin, 500);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "ru.corvane.session.disk.admin.Create"), 1);
    EXPECT_TRUE(has_member(sent, "Stop"));

    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), std::uint64_t{128} << 20);
    EXPECT_TRUE(nrvtest::vm::krtcc_devices().empty());
    EXPECT_TRUE(nrvtest::vm::loops_over(image).empty());

    // The same name again stops at the local check.
    r = m_ws->run_tool(admin, {program, "-u", "alice", "-n", "alice.vd", "-t", "ext4", "-s", "16M"});
    EXPECT_EQ(r.status, 9) << r.transcript;
    EXPECT_EQ(r.err, "Error: There is already a file with the same name in the directory\n");
}

}  // namespace
