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

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/nrvpath.h"
#include "support/desktop.h"
#include "support/notification_standin.h"
#include "support/workstation.h"

using nrvtest::account;
using nrvtest::notification_standin;
using nrvtest::sandbox_process;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

namespace {

using strings = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr const char* started_text = "Tray application is started";
constexpr const char* not_mounted = "Virtual disk isn't mounted";
constexpr const char* verification = "Verification";

strings members(const strings& record)
{
    strings out;
    for (const std::string& m : record)
        if (m.rfind("ru.corvane.", 0) == 0)
            out.push_back(m.substr(m.rfind('.') + 1));
    return out;
}

strings bodies(const std::vector<notification_standin::notification>& seen)
{
    strings out;
    for (const auto& n : seen)
        out.push_back(n.body);
    return out;
}

std::size_t count_of(const strings& list, const std::string& item)
{
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(100ms);
    }
}

class TrayController : public testing::Test {
protected:
    TrayController()
    {
        m_ws.install_at(nrvpath::tray::icon, NRV_TRAY_DATA "/icon.png");
        m_ws.install_at(nrvpath::tray::app_logo, NRV_TRAY_DATA "/application-logo.png");
        m_ws.install_at(nrvpath::bin::nrvopen, nrvtest::nrvopen_program());
        m_screen = std::make_unique<nrvtest::desktop>();
    }

    void TearDown() override
    {
        // No password in any log line or notification.
        for (const auto& [uid, notes] : m_notes)
            for (const std::string& body : bodies(notes->notifications()))
                for (const std::string& password : m_passwords)
                    EXPECT_EQ(body.find(password), std::string::npos) << body;
        for (const auto& entry : m_ws.journal().entries())
            for (const std::string& password : m_passwords)
                EXPECT_EQ(entry.message().find(password), std::string::npos) << entry.message();
        if (HasFailure())
            std::cerr << "desktop log:\n" << m_screen->log();
    }

    account user(const std::string& login, const std::string& password)
    {
        m_passwords.push_back(password);
        return m_ws.add_user(login, password);
    }

    notification_standin& notes(const account& who)
    {
        auto& held = m_notes[who.uid];
        if (!held)
            held = std::make_unique<notification_standin>(*m_ws.desktop_of(who).bus, who.uid, who.gid);
        return *held;
    }

    // The tray as the desktop starts it when no session is open: it opens
    // one without a password. Returns once its loop runs.
    sandbox_process& start_tray(const account& who)
    {
        notes(who);
        m_ws.watch_session(who);
        sandbox_process& tray =
            m_ws.start_as(who, {nrvtest::tool_program("nrvtray")}, {"TERM=xterm", "GSETTINGS_BACKEND=memory"});
        EXPECT_TRUE(eventually([&] { return count_of(bodies(notes(who).notifications()), started_text) == 1; }, 60s))
            << "the tray did not start";
        return tray;
    }

    std::pair<int, std::string> x(const strings& argv) { return m_screen->run(argv); }

    // The ids of every mapped window.
    std::set<std::string> mapped()
    {
        std::set<std::string> ids;
        std::istringstream lines(x({"xdotool", "search", "--onlyvisible", "--class", "."}).second);
        for (std::string id; lines >> id;)
            ids.insert(id);
        return ids;
    }

    // Pops the menu up from the icon and picks the downs-th item that can be
    // chosen (the keyboard skips the status line, the separators and the
    // items turned off).
    void choose(int downs)
    {
        const auto [found, ids] = x({"xdotool", "search", "--name", "^Norvale$"});
        ASSERT_EQ(found, 0) << "no status icon";
        const std::string icon = ids.substr(0, ids.find('\n'));
        const std::set<std::string> before = mapped();
        const auto menu_up = [&] {
            for (const std::string& id : mapped())
                if (!before.contains(id))
                    return true;
            return false;
        };
        bool up = false;
        for (int attempt = 0; attempt < 3 && !up; ++attempt) {
            ASSERT_EQ(x({"xdotool", "mousemove", "--window", icon, "4", "4", "click", "1"}).first, 0);
            up = eventually(menu_up, 3s);
        }
        ASSERT_TRUE(up) << "the menu did not pop up";
        // The menu grabs the keyboard as it maps.
        std::this_thread::sleep_for(300ms);
        for (int i = 0; i < downs; ++i)
            x({"xdotool", "key", "Down"});
        x({"xdotool", "key", "Return"});
    }
    void mount() { choose(1); }

    bool shown(const std::string& title, bool yes = true)
    {
        return eventually([&] { return !m_screen->visible_windows(title).empty() == yes; });
    }

    // Focuses the window and types into its focused widget.
    void type_into(const std::string& title, const strings& keys)
    {
        const auto ids = m_screen->visible_windows(title);
        ASSERT_FALSE(ids.empty()) << title;
        const std::string id = std::to_string(ids.front());
        x({"xdotool", "windowactivate", "--sync", id});
        std::this_thread::sleep_for(300ms);
        for (const std::string& key : keys)
            x(key.rfind("key:", 0) == 0 ? strings{"xdotool", "key", key.substr(4)}
                                        : strings{"xdotool", "type", "--delay", "30", key});
    }

    strings traffic(const account& who, int wait_ms = 500) { return members(m_ws.session_traffic(who, wait_ms)); }

    // Waits for the next notification after the first `seen` ones.
    std::string next_note(const account& who, std::size_t seen)
    {
        const auto all = notes(who).wait_for(seen + 1, 30000);
        return all.size() > seen ? all[seen].body : std::string();
    }

    nrvtest::workstation m_ws;
    std::unique_ptr<nrvtest::desktop> m_screen;
    std::map<uid_t, std::unique_ptr<notification_standin>> m_notes;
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
    EXPECT_TRUE(m_screen->visible_windows(verification).empty());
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

    mount();
    EXPECT_EQ(next_note(alice, greeted), std::string(not_mounted) + ": Disk not created");
    EXPECT_TRUE(m_screen->visible_windows(verification).empty());
    EXPECT_EQ(count_of(traffic(alice), "GetReady"), 1u);
}

}  // namespace
