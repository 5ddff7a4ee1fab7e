// The tray on the real krtcc driver and GOST modules in the test VM: the
// administrator creates alice's disk through the proxy, alice's desktop
// starts the tray (which opens her session without a password), and she
// mounts, opens, unmounts and dismisses the countdown from its menu and
// windows as a person does. The kernel's view (the mount) is read beside
// what the tray asked the proxy and what it notified.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/session_iface.h"
#include "database/requests.h"
#include "disk_steps.h"
#include "foundation/nrvpath.h"
#include "krtcc/krtcc_ioctl.h"
#include "tray_driver.h"

namespace {

namespace fs = std::filesystem;
namespace in = dbus_iface::session;
using nrvtest::account;
using nrvtest::client_answer;
using nrvtest::sandbox_process;
using nrvtest::test_client;
using namespace nrvtest::vm;
using namespace nrvtest::tray;

constexpr std::uint64_t disk_size = 16 << 20;
constexpr const char* mounted_text = "Virtual disk is mounted successfully";
constexpr const char* unmounted_text = "Virtual disk is unmounted successfully";
constexpr const char* countdown = "Virtual disk unmount";
// Where the countdown's window shows the seconds left, which tick while
// its picture is taken.
constexpr area countdown_seconds{45, 10, 18, 15};

bool mounted(const std::string& dir)
{
    return mount_at(dir).source.rfind("/dev/krtcc", 0) == 0;
}

bool holds_open(sandbox_process& p, const std::string& dir)
{
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(p.pid()) + "/fd", ec))
            if (fs::read_symlink(fd.path(), ec).string().rfind(dir, 0) == 0)
                return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TrayVm : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "runs as root in the test VM";
        ASSERT_TRUE(fs::exists(KRTCC_CONTROL_PATH)) << "the VM's command inserts krtcc before the tests";
        m_ws = std::make_unique<nrvtest::workstation>();
        ASSERT_EQ(::mkdir(nrvpath::vd_image_dir, 0755), 0) << std::strerror(errno);
        m_alice = m_ws->add_user("alice", m_password);
        m_dir = mount_dir("alice");
        ASSERT_NO_FATAL_FAILURE(create_disk(std::string(nrvpath::vd_image_dir) + "/alice.img"));
        m_tray = std::make_unique<driver>(*m_ws);
        ASSERT_NO_FATAL_FAILURE(make_open_handler());
    }

    void TearDown() override
    {
        if (!m_ws)
            return;
        // A desktop that never came up leaves no tray to ask.
        if (m_tray)
            m_tray->check_secrets({m_password, m_ws->admin_password()}, HasFailure());
        if (HasFailure()) {
            if (m_tray)
                for (const auto& n : m_tray->notes(m_alice).notifications())
                    std::printf("notification: %s\n", n.body.c_str());
            for (const auto& entry : m_ws->journal().entries())
                std::printf("journal: %s: %s\n", entry.domain().c_str(), entry.message().c_str());
        }
        if (!krtcc_devices().empty()) {
            EXPECT_TRUE(release_everything({})) << "the machine is not the test VM";
        }
    }

    void create_disk(const std::string& image)
    {
        const account& admin = m_ws->admin();
        std::string shown;
        ASSERT_EQ(m_ws->open_with_password(admin, m_ws->admin_password(), {}, &shown), 0) << shown;
        test_client client = m_ws->proxy_client(admin);
        ASSERT_TRUE(client.open().ok);
        const client_answer created = call(client, in::disk_manage::admin::create(),
                                           Container::Disk("alice", image, "ext4", disk_size).serialize());
        ASSERT_TRUE(created.ok) << "Create: " << created.describe();
        client.finish();
    }

    // The desktop's handler of directories: a desktop entry whose program
    // notes the URI it was given, made the default through the account's
    // own XDG directories.
    void make_open_handler()
    {
        m_xdg = "/tmp/nrvtest-xdg";
        fs::create_directories(m_xdg + "/data/applications");
        fs::create_directories(m_xdg + "/config");
        {
            std::ofstream(m_xdg + "/open.sh") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << m_xdg << "/opened\n";
        }
        fs::permissions(m_xdg + "/open.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
        std::ofstream(m_xdg + "/data/applications/nrvtest-open.desktop")
            << "[Desktop Entry]\nType=Application\nName=Open recorder\nExec=" << m_xdg
            << "/open.sh %u\nMimeType=inode/directory;\nNoDisplay=true\n";
        std::ofstream(m_xdg + "/config/mimeapps.list")
            << "[Default Applications]\ninode/directory=nrvtest-open.desktop\n";
        ASSERT_EQ(::chown(m_xdg.c_str(), m_alice.uid, m_alice.gid), 0);
    }

    sandbox_process& start_tray()
    {
        return m_tray->start_tray(m_alice, {"XDG_DATA_HOME=" + m_xdg + "/data", "XDG_CONFIG_HOME=" + m_xdg + "/config",
                                            std::string("GTK_MODULES=") + NRV_TRAY_LABEL_LOG,
                                            "NRV_TEST_LABEL_LOG=" + m_xdg + "/labels"});
    }

    // The countdown's texts as the tray drew them, in order, with the
    // seconds each one shows.
    struct drawn {
        long long ms;
        int seconds;
        std::string text;
    };
    std::vector<drawn> countdown_texts()
    {
        std::vector<drawn> out;
        std::istringstream lines(read_file(m_xdg + "/labels"));
        for (std::string line; std::getline(lines, line);) {
            const auto space = line.find(' ');
            if (space == std::string::npos || line.compare(space + 1, 6, "After ") != 0)
                continue;
            out.push_back({std::atoll(line.c_str()), std::atoi(line.c_str() + space + 7), line.substr(space + 1)});
        }
        return out;
    }

    std::size_t seen() { return m_tray->notes(m_alice).notifications().size(); }
    std::string next_note(std::size_t after, int timeout_ms = 120000)
    {
        return m_tray->next_note(m_alice, after, timeout_ms);
    }

    // Mount from the menu of an unsecured tray: the password typed into
    // "Verification".
    void mount_with_password()
    {
        const std::size_t before = seen();
        m_tray->choose(1);
        ASSERT_TRUE(m_tray->shown(verification, true, 60s));
        m_tray->type_into(verification, {m_password, "key:Return"});
        ASSERT_EQ(next_note(before), mounted_text);
        ASSERT_TRUE(mounted(m_dir));
    }

    // Clicks a button of the countdown window: the left one is "Force
    // unmount", the right one "Cancel" (the bottom row of its grid).
    void click(const std::string& title, bool right)
    {
        const auto ids = m_tray->screen().visible_windows(title);
        ASSERT_FALSE(ids.empty()) << title;
        const std::string id = std::to_string(ids.front());
        const std::string shell = m_tray->x({"xdotool", "getwindowgeometry", "--shell", id}).second;
        int width = 0;
        int height = 0;
        std::sscanf(shell.c_str() + shell.find("WIDTH="), "WIDTH=%d", &width);
        std::sscanf(shell.c_str() + shell.find("HEIGHT="), "HEIGHT=%d", &height);
        ASSERT_GT(width, 0) << shell;
        m_tray->x({"xdotool", "mousemove", "--window", id, std::to_string(right ? width * 3 / 4 : width / 4),
                   std::to_string(height - 27), "click", "1"});
    }

    sandbox_process& hold_a_file()
    {
        {
            std::ofstream(m_dir + "/held") << "busy";
        }
        sandbox_process& holder =
            m_ws->sandbox().start({"/bin/sh", "-c", "exec sleep 100000 < '" + m_dir + "/held'"}, m_alice);
        EXPECT_TRUE(holds_open(holder, m_dir));
        return holder;
    }

    std::unique_ptr<nrvtest::workstation> m_ws;
    std::unique_ptr<driver> m_tray;
    const std::string m_password = "alice secret";
    account m_alice;
    std::string m_dir;
    std::string m_xdg;
};

// The main road: Mount asks the password and mounts, the menu turns to
// "Mounted" (Unmount and Open are the items to choose), Open hands the
// desktop's handler the mount directory's URI, Unmount unmounts.
TEST_F(TrayVm, MountOpenAndUnmountFromTheMenu)
{
    start_tray();
    ASSERT_NO_FATAL_FAILURE(mount_with_password());
    m_tray->expect_menu_looks("menu-mounted");

    // Mounted: Unmount, Open, Exit. GIO hands a desktop entry's %u the
    // local path of the "file://" URI the tray gave it.
    m_tray->choose(2);
    EXPECT_TRUE(eventually([&] { return !read_file(m_xdg + "/opened").empty(); }, 60s));
    EXPECT_EQ(read_file(m_xdg + "/opened"), m_dir + "\n");

    const std::size_t before = seen();
    m_tray->choose(1);
    EXPECT_EQ(next_note(before), unmounted_text);
    EXPECT_FALSE(mounted(m_dir));
}

// A busy disk: Unmount opens the countdown, a second Unmount adds none;
// Cancel and the title bar's close leave the disk mounted (and nothing is
// forced a minute later), "Force unmount" unmounts at once, and a countdown
// left alone forces the unmount about a minute after it opened.
TEST_F(TrayVm, BusyDiskCountsDownToAForcedUnmount)
{
    start_tray();
    ASSERT_NO_FATAL_FAILURE(mount_with_password());
    hold_a_file();

    m_tray->choose(1);
    ASSERT_TRUE(m_tray->shown(countdown, true, 60s));
    m_tray->expect_window_looks(countdown, "countdown", countdown_seconds);
    // It reads 60, then 59 and 58, each once, one timer's second apart.
    ASSERT_TRUE(eventually([&] { return countdown_texts().size() >= 3; }, 15s));
    std::vector<drawn> texts = countdown_texts();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(texts[i].text,
                  "After " + std::to_string(60 - i) + " seconds the virtual disk will be unmounted automatically");
    EXPECT_GE(texts[2].ms - texts[0].ms, 900);
    EXPECT_LE(texts[2].ms - texts[0].ms, 5000);

    // A second Unmount adds no window and no second timer: over a few
    // seconds the one window steps no faster than the clock.
    const std::size_t before_second = countdown_texts().size();
    const auto second_at = std::chrono::steady_clock::now();
    m_tray->choose(1);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(m_tray->screen().visible_windows(countdown).size(), 1u);
    texts = countdown_texts();
    const long long span =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - second_at).count();
    ASSERT_GT(texts.size(), before_second);
    const int stepped = texts[before_second - 1].seconds - texts.back().seconds;
    EXPECT_GE(stepped, 1);
    EXPECT_LE(stepped, span / 1000 + 1) << "in " << span << " ms";
    for (std::size_t i = 1; i < texts.size(); ++i)
        EXPECT_EQ(texts[i].seconds, texts[i - 1].seconds - 1) << texts[i].text;
    click(countdown, true);
    EXPECT_TRUE(m_tray->shown(countdown, false));

    m_tray->choose(1);
    ASSERT_TRUE(m_tray->shown(countdown, true, 60s));
    m_tray->x({"wmctrl", "-c", countdown});
    EXPECT_TRUE(m_tray->shown(countdown, false));
    std::this_thread::sleep_for(70s);
    EXPECT_EQ(count_of(m_tray->traffic(m_alice), "ForceUnmount"), 0u);
    EXPECT_TRUE(mounted(m_dir));

    std::size_t before = seen();
    m_tray->choose(1);
    ASSERT_TRUE(m_tray->shown(countdown, true, 60s));
    click(countdown, false);
    EXPECT_EQ(next_note(before), unmounted_text);
    EXPECT_FALSE(mounted(m_dir));
    EXPECT_EQ(count_of(m_tray->traffic(m_alice), "ForceUnmount"), 1u);

    // Secured now: Mount asks nothing.
    before = seen();
    m_tray->choose(1);
    ASSERT_EQ(next_note(before), mounted_text);
    hold_a_file();
    m_tray->choose(1);
    ASSERT_TRUE(m_tray->shown(countdown, true, 60s));
    const auto opened = std::chrono::steady_clock::now();
    before = seen();
    EXPECT_TRUE(m_tray->shown(countdown, false, 120s));
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - opened);
    EXPECT_GE(waited.count(), 55);
    EXPECT_LE(waited.count(), 75);
    EXPECT_EQ(next_note(before), unmounted_text);
    EXPECT_FALSE(mounted(m_dir));
    EXPECT_EQ(count_of(m_tray->traffic(m_alice), "ForceUnmount"), 2u);
}

// The session secured by an opener typed by hand while the tray holds it
// unsecured: a state report of the created disk changes nothing and says
// nothing; one of the mounted disk (nrvmount's) turns the menu to
// "Mounted", and its Unmount is refused by the tray itself, which still
// holds no password.
TEST_F(TrayVm, UnmountIsRefusedWhileTheTrayHoldsNoPassword)
{
    start_tray();
    std::string shown;
    ASSERT_EQ(m_ws->open_with_password(m_alice, m_password, {}, &shown), 0) << shown;

    std::size_t before = seen();
    sandbox_process& sent = m_ws->sandbox().start(
        m_ws->as_account(m_alice, {"/usr/bin/dbus-send", "--session", "--type=signal", "/ru/corvane/signal",
                                   "ru.corvane.signal.notify.UpdateDiskStatus"}));
    EXPECT_EQ(sent.wait(), 0) << sent.err();
    EXPECT_TRUE(eventually([&] { return count_of(m_tray->traffic(m_alice, 200), "GetStatus") == 1; }, 60s));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(seen(), before);

    nrvtest::tool_options options;
    options.timeout_ms = 600000;
    const nrvtest::tool_run run = m_ws->run_tool(m_alice, {nrvtest::tool_program("nrvmount")}, {}, options);
    ASSERT_EQ(run.status, 0) << run.transcript;
    EXPECT_EQ(next_note(before), mounted_text);

    before = seen();
    const std::size_t unmounts = count_of(m_tray->traffic(m_alice), "Unmount");
    m_tray->choose(1);
    EXPECT_EQ(next_note(before), "Session isn't established");
    EXPECT_EQ(count_of(m_tray->traffic(m_alice), "Unmount"), unmounts);
    EXPECT_TRUE(mounted(m_dir));
}

// A tray that cannot come up, where the display cannot be opened (over
// ssh, a broken X session), started in a secured session whose disk is
// mounted and busy: it ends with 255 and its message, and leaves the
// session open, the disk mounted and the process that holds a file on it
// alive; the claim it made is free again.
TEST_F(TrayVm, NoDisplayLeavesTheSessionAndItsMountedDiskAlone)
{
    std::string shown;
    ASSERT_EQ(m_ws->open_with_password(m_alice, m_password, {}, &shown), 0) << shown;
    nrvtest::tool_options options;
    options.timeout_ms = 600000;
    const nrvtest::tool_run mount = m_ws->run_tool(m_alice, {nrvtest::tool_program("nrvmount")}, {}, options);
    ASSERT_EQ(mount.status, 0) << mount.transcript;
    ASSERT_TRUE(mounted(m_dir));
    sandbox_process& holder = hold_a_file();
    sandbox_process& proxy = m_ws->proxy_of(m_alice);

    nrvtest::tool_run run;
    {
        const scoped_env display("DISPLAY", std::nullopt);
        const scoped_env no_wayland("WAYLAND_DISPLAY", std::nullopt);
        run = m_tray->run_tray(m_alice);
    }
    EXPECT_EQ(run.status, 255) << run.transcript;
    EXPECT_EQ(run.err, "The command was not executed for another reason: cannot open the display\n");
    // A Close would end the proxy within moments, and its system Close
    // would have the daemon unmount the disk by force.
    EXPECT_FALSE(m_ws->proxy_gone(m_alice, proxy, 5000)) << "the user's session ended";
    EXPECT_FALSE(m_ws->saw_system_close(m_alice, 2000)) << "the daemon was told to close the session";
    EXPECT_TRUE(mounted(m_dir));
    EXPECT_TRUE(holder.running());
    EXPECT_TRUE(holds_open(holder, m_dir));
    test_client other = m_ws->proxy_client(m_alice);
    ASSERT_TRUE(other.open().ok);
    EXPECT_EQ(other.call(in::info::get_vacant()).status, 1u) << "the claim was not given back";
    other.close();
    other.finish();

    holder.signal(SIGKILL);
    holder.wait();
}

}  // namespace
