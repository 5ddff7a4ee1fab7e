// nrvstatus over a real disk on the krtcc driver and GOST modules in the
// test VM: the administrator creates the user's disk through the proxy, the
// user mounts and unmounts it through the user's proxy, and nrvstatus shows
// each state as the daemon keeps it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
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
using nrvtest::test_client;
using namespace nrvtest::vm;

// nrvmkdisk's default size.
constexpr std::uint64_t disk_size = 128 << 20;
const std::regex date_pattern(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");

std::string lines(const std::vector<std::string>& each)
{
    std::string out;
    for (const std::string& line : each)
        out += line + "\n";
    return out;
}

std::string dates_marked(const std::string& text)
{
    return std::regex_replace(text, date_pattern, "YYYY-MM-DD hh:mm:ss");
}

class StatusVm : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "runs as root in the test VM";
        ASSERT_TRUE(fs::exists(KRTCC_CONTROL_PATH)) << "the VM's command inserts krtcc before the tests";
        m_ws = std::make_unique<nrvtest::workstation>();
        ASSERT_EQ(::mkdir(nrvpath::vd_image_dir, 0755), 0) << std::strerror(errno);
    }

    void TearDown() override
    {
        if (m_ws && !krtcc_devices().empty())
            release_everything({});
    }

    // nrvstatus as the account; its standard error must stay empty.
    std::string status_of(const account& who)
    {
        nrvtest::tool_options options;
        options.env = {"TZ=UTC"};
        options.timeout_ms = 120000;
        const nrvtest::tool_run run = m_ws->run_tool(who, {nrvtest::tool_program("nrvstatus")}, {}, options);
        EXPECT_EQ(run.status, 0) << run.transcript;
        EXPECT_EQ(run.err, "");
        return dates_marked(run.out);
    }

    std::string users_table(const std::string& state)
    {
        const std::string rule(84, '-');
        return lines({
            rule,
            "| User name |  UCC creation date  |      Disk path       | Disk size | Disk status |",
            rule,
            "| alice     | YYYY-MM-DD hh:mm:ss | /var/nrvvd/alice.img | 128.00 Mb | " + state + " |",
            rule,
        });
    }

    std::string own_view(const std::string& state)
    {
        const std::string rule(72, '-');
        return lines({
            "User's session is open",
            "",
            rule,
            "|  UCC creation date  |      Disk path       | Disk size | Disk status |",
            rule,
            "| YYYY-MM-DD hh:mm:ss | /var/nrvvd/alice.img | 128.00 Mb | " + state + " |",
            rule,
        });
    }

    std::unique_ptr<nrvtest::workstation> m_ws;
    const std::string m_password = "alice secret";
};

TEST_F(StatusVm, ShowsTheDiskCreatedMountedAndUnmounted)
{
    const account alice = m_ws->add_user("alice", m_password);
    const account& admin = m_ws->admin();
    const std::string image = std::string(nrvpath::vd_image_dir) + "/alice.img";

    std::string shown;
    ASSERT_EQ(m_ws->open_with_password(admin, m_ws->admin_password(), {}, &shown), 0) << shown;
    {
        test_client client = m_ws->proxy_client(admin);
        ASSERT_TRUE(client.open().ok);
        const client_answer created = call(client, in::disk_manage::admin::create(),
                                           Container::Disk("alice", image, "ext4", disk_size).serialize());
        ASSERT_TRUE(created.ok) << "Create: " << created.describe();
    }
    const std::string admins_rule(36, '-');
    const std::string admins = lines({
        admins_rule,
        "| Admin name |  UCC creation date  |",
        admins_rule,
        "| nadmin     | YYYY-MM-DD hh:mm:ss |",
        admins_rule,
        "",
    });
    EXPECT_EQ(status_of(admin), admins + users_table("Created    "));

    ASSERT_EQ(m_ws->open_with_password(alice, m_password, {}, &shown), 0) << shown;
    test_client client = m_ws->proxy_client(alice);
    ASSERT_TRUE(client.open().ok);
    EXPECT_EQ(status_of(alice), own_view("Created    "));

    const client_answer mounted = call(client, in::disk_manage::user::mount(), {});
    ASSERT_TRUE(mounted.ok) << "Mount: " << mounted.describe();
    EXPECT_EQ(status_of(alice), own_view("Mounted    "));
    EXPECT_EQ(status_of(admin), admins + users_table("Mounted    "));

    const client_answer unmounted = call(client, in::disk_manage::user::unmount(), {});
    ASSERT_TRUE(unmounted.ok) << "Unmount: " << unmounted.describe();
    EXPECT_EQ(status_of(alice), own_view("Unmounted  "));
    EXPECT_EQ(status_of(admin), admins + users_table("Unmounted  "));
    client.finish();
}

}  // namespace
