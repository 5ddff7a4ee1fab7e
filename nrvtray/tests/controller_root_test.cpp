// The tray's menu and windows in the whole system, without the disk driver:
// the daemon on a private system bus, a workstation that nrvinit prepared,
// the account's desktop (its session bus with the session manager's and the
// notification service's stand-ins, and a screen with a tray host), and the
// opener's test build installed as "/usr/bin/nrvopen", which the tray
// starts without a password. A person's clicks and keys come through
// xdotool and the window manager; what the tray asked the proxy is read off
// the account's session bus, what the proxy asked the daemon off the
// system bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tray_driver.h"

using nrvtest::account;
using nrvtest::sandbox_process;
using testing::StartsWith;
using namespace nrvtest::tray;

namespace {

class TrayController : public testing::Test {
protected:
    void TearDown() override { m_tray.check_secrets(m_passwords, HasFailure()); }

    account user(const std::string& login, const std::string& password)
    {
        m_passwords.push_back(password);
        return m_ws.add_user(login, password);
    }

    nrvtest::notification_standin& notes(const account& who) { return m_tray.notes(who); }
    sandbox_process& start_tray(const account& who) { return m_tray.start_tray(who); }
    std::pair<int, std::string> x(const strings& argv) { return m_tray.x(argv); }
    void mount() { m_tray.choose(1); }
    bool shown(const std::string& title, bool yes = true) { return m_tray.shown(title, yes); }
    void type_into(const std::string& title, const strings& keys) { m_tray.type_into(title, keys); }
    strings traffic(const account& who, int wait_ms = 500) { return m_tray.traffic(who, wait_ms); }
    std::string next_note(const account& who, std::size_t seen) { return m_tray.next_note(who, seen); }

    nrvtest::workstation m_ws;
    driver m_tray{m_ws};
    strings m_passwords;
};

// In a session opened without the password, Mount asks for it. A wrong one
// is the proxy's refusal, told with its message; the window has gone and
// Mount asks again. Cancel and the title bar's close send nothing, and Mount
// can show the window again after either.
TEST_F(TrayController, MountAsksThePasswordUntilTheWindowIsAnswered)
{
    const account alice = user("alice", "alice secret");
    sandbox_process& tray = start_tray(alice);
    const std::size_t greeted = notes(alice).notifications().size();

    mount();
    ASSERT_TRUE(shown(verification)) << "Mount showed no password window";
    EXPECT_EQ(count_of(traffic(alice), "GetIsSecure"), 1u);
    m_tray.expect_window_looks(verification, "verification");
    type_into(verification, {"not her secret", "key:Return"});
    const std::string refused = next_note(alice, greeted);
    EXPECT_THAT(refused, StartsWith(std::string(not_mounted) + ": "));
    EXPECT_GT(refused.size(), std::string(not_mounted).size() + 2) << "no message of the proxy";
    EXPECT_TRUE(shown(verification, false));
    EXPECT_EQ(count_of(traffic(alice), "EstablishSafe"), 1u);

    // Dismissed with its Cancel button (the keyboard's way to it), then with
    // the title bar's close: neither sends a thing.
    const std::function<void()> dismissals[] = {
        [&] {
            type_into(verification, {"typed", "key:Tab", "key:Tab", "key:Return"});
        },
        [&] {
            x({"wmctrl", "-c", verification});
        },
    };
    for (const auto& dismiss : dismissals) {
        mount();
        ASSERT_TRUE(shown(verification)) << "Mount did not show the window again";
        dismiss();
        EXPECT_TRUE(shown(verification, false));
    }
    mount();
    EXPECT_TRUE(shown(verification)) << "the window cannot be shown after a close";
    const strings after = traffic(alice);
    EXPECT_EQ(count_of(after, "EstablishSafe"), 1u);
    EXPECT_EQ(count_of(after, "GetReady"), 0u);
    EXPECT_EQ(count_of(after, "GetIsSecure"), 4u);
    EXPECT_EQ(notes(alice).notifications().size(), greeted + 1);
    EXPECT_TRUE(tray.running());
}

// A password of non-ASCII letters travels as its UTF-8 bytes: the proxy
// takes it as the right one, the session is secured and the mount request
// goes on to the daemon, whose refusal (no disk here) is told. A later
// Mount asks no password.
TEST_F(TrayController, RightPasswordSecuresTheSessionAndMountReachesTheDaemon)
{
    const std::string password = "пароль Ёлки 42";
    const account alice = user("alice", password);
    start_tray(alice);
    const std::size_t greeted = notes(alice).notifications().size();

    mount();
    ASSERT_TRUE(shown(verification));
    type_into(verification, {password, "key:Return"});
    EXPECT_EQ(next_note(alice, greeted), std::string(not_mounted) + ": Disk not created");
    const strings calls = members(m_ws.proxy_calls(alice, 500));
    EXPECT_EQ(count_of(calls, "GetReady"), 1u) << testing::PrintToString(calls);

    mount();
    EXPECT_EQ(next_note(alice, greeted + 1), std::string(not_mounted) + ": Disk not created");
    EXPECT_TRUE(m_tray.screen().visible_windows(verification).empty());
    const strings asked = traffic(alice);
    EXPECT_EQ(count_of(asked, "EstablishSafe"), 1u);
    EXPECT_EQ(count_of(asked, "GetIsSecure"), 1u);
    EXPECT_EQ(count_of(asked, "GetReady"), 2u);
}

// The disk's state as another program reports it, in a session opened with
// the password before the tray came: without a disk the status line reads
// "Not created", nothing is notified, and Mount stays the item to choose
// (it goes straight to the disk, no password asked).
TEST_F(TrayController, UpdateDiskStatusWithoutADiskKeepsMountAndSaysNothing)
{
    const account alice = user("alice", "alice secret");
    std::string typed;
    ASSERT_EQ(m_ws.open_with_password(alice, "alice secret", {}, &typed), 0) << typed;
    start_tray(alice);
    const std::size_t greeted = notes(alice).notifications().size();
    EXPECT_EQ(count_of(traffic(alice), "GetStatus"), 1u) << "no refresh at the start";

    sandbox_process& sent = m_ws.sandbox().start(
        m_ws.as_account(alice, {"/usr/bin/dbus-send", "--session", "--type=signal", "/ru/corvane/signal",
                                "ru.corvane.signal.notify.UpdateDiskStatus"}));
    EXPECT_EQ(sent.wait(), 0) << sent.err();
    EXPECT_TRUE(eventually([&] { return count_of(traffic(alice, 200), "GetStatus") == 2; }));
    EXPECT_EQ(notes(alice).notifications().size(), greeted)
        << testing::PrintToString(bodies(notes(alice).notifications()));
    // "Status: Not created", Mount still the item to choose.
    m_tray.expect_menu_looks("menu-not-created");

    mount();
    EXPECT_EQ(next_note(alice, greeted), std::string(not_mounted) + ": Disk not created");
    EXPECT_TRUE(m_tray.screen().visible_windows(verification).empty());
    EXPECT_EQ(count_of(traffic(alice), "GetReady"), 1u);
}

}  // namespace
