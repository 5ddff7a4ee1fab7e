// nrvmount and nrvclose on the real krtcc driver and GOST modules in the
// test VM: the administrator creates alice's disk through the proxy, alice
// opens her session with her password, and the tools then mount, unmount
// and close as she runs them. The kernel's view (mounts, loop and krtcc
// devices) is read beside what the tools print.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/session_iface.h"
#include "database/requests.h"
#include "disk_steps.h"
#include "foundation/nrvpath.h"
#include "krtcc/krtcc_ioctl.h"
#include "support/workstation.h"

namespace {

namespace fs = std::filesystem;
namespace in = dbus_iface::session;
using nrvtest::account;
using nrvtest::client_answer;
using nrvtest::sandbox_process;
using nrvtest::test_client;
using nrvtest::tool_run;
using namespace nrvtest::vm;
using testing::HasSubstr;

constexpr std::uint64_t disk_size = 16 << 20;

bool released(const std::string& image)
{
    return krtcc_devices().empty() && loops_over(image).empty();
}

bool mounted(const std::string& dir)
{
    return mount_at(dir).source.rfind("/dev/krtcc", 0) == 0;
}

// Waits until the process has a file under dir open, so the test does not
// race its start.
bool holds_open(sandbox_process& p, const std::string& dir)
{
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(p.pid()) + "/fd", ec))
            if (fs::read_symlink(fd.path(), ec).string().rfind(dir, 0) == 0)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class ToolsVm : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "runs as root in the test VM";
        ASSERT_TRUE(fs::exists(KRTCC_CONTROL_PATH)) << "the VM's command inserts krtcc before the tests";
        m_ws = std::make_unique<nrvtest::workstation>();
        ASSERT_EQ(::mkdir(nrvpath::vd_image_dir, 0755), 0) << std::strerror(errno);
        m_alice = m_ws->add_user("alice", m_password);
        m_image = std::string(nrvpath::vd_image_dir) + "/alice.img";
        m_dir = mount_dir("alice");
        ASSERT_NO_FATAL_FAILURE(create_disk());
        std::string shown;
        ASSERT_EQ(m_ws->open_with_password(m_alice, m_password, {}, &shown), 0) << shown;
        m_proxy = &m_ws->proxy_of(m_alice);
        m_ws->watch_session(m_alice);
    }

    void TearDown() override
    {
        if (!m_ws)
            return;
        for (const auto& entry : m_ws->journal().entries())
            for (const std::string& password : {m_ws->admin_password(), m_password})
                EXPECT_EQ(entry.message().find(password), std::string::npos) << entry.message();
        // What the daemon and the proxy said, for a failed case.
        if (HasFailure())
            for (const auto& entry : m_ws->journal().entries())
                std::printf("journal: %s: %s\n", entry.domain().c_str(), entry.message().c_str());
        if (!krtcc_devices().empty()) {
            EXPECT_TRUE(release_everything({})) << "the machine is not the test VM";
        }
    }

    // The administrator's session creates the disk, as nrvopen's road does.
    void create_disk()
    {
        const account& admin = m_ws->admin();
        std::string shown;
        ASSERT_EQ(m_ws->open_with_password(admin, m_ws->admin_password(), {}, &shown), 0) << shown;
        test_client client = m_ws->proxy_client(admin);
        ASSERT_TRUE(client.open().ok);
        const client_answer created = call(client, in::disk_manage::admin::create(),
                                           Container::Disk("alice", m_image, "ext4", disk_size).serialize());
        ASSERT_TRUE(created.ok) << "Create: " << created.describe();
        client.finish();
    }

    tool_run tool(const char* name, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{nrvtest::tool_program(name)};
        argv.insert(argv.end(), args.begin(), args.end());
        nrvtest::tool_options options;
        options.timeout_ms = 600000;
        return m_ws->run_tool(m_alice, argv, {}, options);
    }

    // nrvmount with these arguments ends with "Success" alone.
    void succeeds(const std::vector<std::string>& args)
    {
        const tool_run run = tool("nrvmount", args);
        EXPECT_EQ(run.status, 0) << testing::PrintToString(args) << ": " << run.transcript;
        EXPECT_EQ(run.out, "Success\n") << testing::PrintToString(args);
        EXPECT_EQ(run.err, "") << testing::PrintToString(args);
    }

    std::unique_ptr<nrvtest::workstation> m_ws;
    const std::string m_password = "alice secret";
    account m_alice;
    std::string m_image;
    std::string m_dir;
    sandbox_process* m_proxy = nullptr;
};

using Mount = ToolsVm;

TEST_F(Mount, MountsUnmountsAndForcesTheUsersDisk)
{
    // Mounted, and the desktop told before "Success" was printed.
    ASSERT_NO_FATAL_FAILURE(succeeds({}));
    EXPECT_TRUE(mounted(m_dir)) << mount_at(m_dir).source;
    const std::vector<std::string> traffic = m_ws->session_traffic(m_alice, 200);
    EXPECT_TRUE(nrvtest::has_member(traffic, "UpdateDiskStatus")) << testing::PrintToString(traffic);
    EXPECT_TRUE(nrvtest::has_member(traffic, "Mount"));

    succeeds({"-u"});
    EXPECT_FALSE(mounted(m_dir));
    EXPECT_TRUE(released(m_image));

    // A file of the disk held open: the plain unmount is refused with the
    // daemon's reason, and the disk stays.
    succeeds({});
    {
        std::ofstream(m_dir + "/held") << "busy";
    }
    sandbox_process& holder =
        m_ws->sandbox().start({"/bin/sh", "-c", "exec sleep 100000 < '" + m_dir + "/held'"}, m_alice);
    ASSERT_TRUE(holds_open(holder, m_dir));
    const tool_run busy = tool("nrvmount", {"-u"});
    EXPECT_EQ(busy.status, 4) << busy.transcript;
    EXPECT_EQ(busy.out, "");
    EXPECT_EQ(busy.err, std::string("Service error: ") + std::strerror(EBUSY) + "\n");
    EXPECT_TRUE(mounted(m_dir));

    // -f, in each of its forms, ends the holder and releases the devices.
    for (const std::vector<std::string>& forced :
         {std::vector<std::string>{"-f"}, std::vector<std::string>{"-u", "-f"}, std::vector<std::string>{"-f", "-u"}}) {
        if (!mounted(m_dir))
            succeeds({});
        ASSERT_TRUE(mounted(m_dir));
        succeeds(forced);
        EXPECT_FALSE(mounted(m_dir)) << testing::PrintToString(forced);
        EXPECT_TRUE(released(m_image)) << testing::PrintToString(forced);
    }
    EXPECT_NE(holder.wait(30000), sandbox_process::still_running);
    EXPECT_TRUE(m_proxy->running());
}

using Close = ToolsVm;

TEST_F(Close, EndsTheSessionAndTheDaemonReleasesTheMountedDisk)
{
    const tool_run mount = tool("nrvmount", {});
    ASSERT_EQ(mount.status, 0) << mount.transcript;
    ASSERT_TRUE(mounted(m_dir));

    const tool_run run = tool("nrvclose", {});
    EXPECT_EQ(run.status, 0) << run.transcript;
    EXPECT_EQ(run.out, "Success\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(m_ws->proxy_gone(m_alice, *m_proxy, 60000));
    EXPECT_TRUE(m_ws->saw_system_close(m_alice, 60000));
    bool gone = false;
    for (int waited = 0; !(gone = released(m_image) && !mounted(m_dir)) && waited < 60000; waited += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(gone) << "still mounted from " << mount_at(m_dir).source;
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(m_image).empty());
    const std::vector<std::string> traffic = m_ws->session_traffic(m_alice, 200);
    EXPECT_TRUE(nrvtest::has_member(traffic, "TerminateSession")) << testing::PrintToString(traffic);
}

}  // namespace
