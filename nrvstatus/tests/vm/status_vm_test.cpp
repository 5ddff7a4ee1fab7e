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
using nrvtest::sandbox_process;
using nrvtest::test_client;
using namespace nrvtest::vm;

// nrvmkdisk's default size.
constexpr std::uint64_t disk_size = 128 << 20;
// Creation dates depend on when the run happens; every date in the output is replaced with this
// pattern's placeholder before it is compared.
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
        // Skipped rather than failed when not root, since installing programs and creating disks
        // are done as root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "runs as root in the test VM";
        ASSERT_TRUE(fs::exists(KRTCC_CONTROL_PATH)) << "the VM's command inserts krtcc before the tests";
        m_ws = std::make_unique<nrvtest::workstation>();
        // mkdir fails when the image directory already exists, so each run needs a directory that
        // no earlier run has left behind.
        ASSERT_EQ(::mkdir(nrvpath::vd_image_dir, 0755), 0) << std::strerror(errno);
        m_opener = m_ws->sandbox().install_program(nrvtest::nrvopen_program());
        m_status = m_ws->sandbox().install_program(nrvtest::tool_program("nrvstatus"));
    }

    void TearDown() override
    {
        // Cleanup runs only when the workstation was built and krtcc devices remain; releasing
        // them must succeed.
        if (m_ws && !krtcc_devices().empty()) {
            EXPECT_TRUE(release_everything({})) << "the machine is not the test VM";
        }
    }

    // The VM has no pseudo-terminals: the openers take the password from
    // the command line, and nrvstatus, which reads no terminal, runs with
    // its outputs kept. Its standard error must stay empty.
    void open_session(const account& who, const std::string& password)
    {
        // The opener must exit 0 and print exactly "Success" on stderr; any other text there fails
        // the session step.
        sandbox_process& opener = m_ws->sandbox().start(m_ws->as_account(who, {m_opener, "-p", password}));
        ASSERT_EQ(opener.wait(120000), 0) << opener.err();
        ASSERT_EQ(opener.err(), "Success\n");
    }

    std::string status_of(const account& who)
    {
        // TZ=UTC is passed to the child process; the dates are masked anyway, so only the format
        // is checked.
        sandbox_process& run = m_ws->sandbox().start(m_ws->as_account(who, {m_status}, {"TZ=UTC"}));
        EXPECT_EQ(run.wait(120000), 0) << run.err();
        EXPECT_EQ(run.err(), "");
        return dates_marked(run.out());
    }

    // Callers pad the state to 11 characters, the width of the "Disk status" column, for example
    // "Created    ".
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
    std::string m_opener;
    std::string m_status;
    const std::string m_password = "alice secret";
};

TEST_F(StatusVm, ShowsTheDiskCreatedMountedAndUnmounted)
{
    // alice and admin are both needed: admin creates alice's disk and shows every user, while
    // alice mounts her disk and sees only her own entry.
    const account alice = m_ws->add_user("alice", m_password);
    const account& admin = m_ws->admin();
    const std::string image = std::string(nrvpath::vd_image_dir) + "/alice.img";

    open_session(admin, m_ws->admin_password());
    {
        // The admin's client is scoped, so it ends before the first status check.
        test_client client = m_ws->proxy_client(admin);
        ASSERT_TRUE(client.open().ok);
        // The disk is created with nrvmkdisk's default size so that the tables show "128.00 Mb".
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
    // Right after creation, both views must report Created before alice mounts anything.
    EXPECT_EQ(status_of(admin), admins + users_table("Created    "));

    open_session(alice, m_password);
    test_client client = m_ws->proxy_client(alice);
    ASSERT_TRUE(client.open().ok);
    EXPECT_EQ(status_of(alice), own_view("Created    "));

    // Mounting and unmounting go through alice's own client. After each step both views are
    // checked, so the state shown to the admin follows the user's actions.
    const client_answer mounted = call(client, in::disk_manage::user::mount(), {});
    ASSERT_TRUE(mounted.ok) << "Mount: " << mounted.describe();
    EXPECT_EQ(status_of(alice), own_view("Mounted    "));
    EXPECT_EQ(status_of(admin), admins + users_table("Mounted    "));

    const client_answer unmounted = call(client, in::disk_manage::user::unmount(), {});
    ASSERT_TRUE(unmounted.ok) << "Unmount: " << unmounted.describe();
    EXPECT_EQ(status_of(alice), own_view("Unmounted  "));
    EXPECT_EQ(status_of(admin), admins + users_table("Unmounted  "));
    // The client is finished only after the last status check, so the session stays in use until
    // then.
    client.finish();
}

}  // namespace
