// nrvtray's start and end in the whole system: the daemon on a private
// system bus, a workstation that nrvinit prepared, the account's desktop
// (its session bus with the session manager's and the notification
// service's stand-ins, and a screen with a tray host), and the opener's
// test build installed as "/usr/bin/nrvopen", which the tray starts when
// no session is open. The tray runs as the account; what it asks the proxy
// is read off the account's session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/session_iface.h"
#include "foundation/nrvpath.h"
#include "testsupport/dumpable.h"
#include "tray_driver.h"

namespace fs = std::filesystem;
using nrvtest::account;
using nrvtest::notification_standin;
using nrvtest::sandbox_process;
using nrvtest::tool_run;
using testing::ElementsAre;
using testing::ElementsAreArray;
using namespace nrvtest::tray;

namespace {

constexpr unsigned status_true = 1;
constexpr unsigned status_false = 2;
constexpr const char* no_display = "The command was not executed for another reason: cannot open the display\n";
constexpr const char* not_registered = "Unable to open a session [nrvopen return code: 5]\n"
                                       "The user may not be registered";
// Where the opener's wrapper writes what it found in its environment.
constexpr const char* opener_record = "/tmp/nrvtest-opener-spawned";

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_script(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

class TrayStart : public testing::Test {
protected:
    void TearDown() override { m_tray.check_secrets({}, HasFailure()); }

    // The opener as installed: the real program, behind a wrapper that
    // notes whether it was told it runs spawned.
    void install_opener()
    {
        const std::string real = m_ws.sandbox().install_program(nrvtest::nrvopen_program());
        write_script(nrvpath::bin::nrvopen, "#!/bin/sh\nprintf '%s' \"$SPAWNED_FROM_PROCESS\" > " +
                                                std::string(opener_record) + "\nexec " + real + " \"$@\"\n");
    }

    // The proxy's vacancy as a client of the session reads it.
    unsigned vacancy(const account& who)
    {
        nrvtest::test_client other = m_ws.proxy_client(who);
        if (!other.open().ok)
            return 0;
        const unsigned status = other.call(dbus_iface::session::info::get_vacant()).status;
        other.close();
        other.finish();
        return status;
    }

    // What went to the proxy since the last call (the tray's requests and
    // the tests' own), its session bus read for wait_ms more.
    strings new_traffic(const account& who, int wait_ms = 300)
    {
        const strings all = members(m_ws.session_traffic(who, wait_ms));
        strings fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(m_seen, all.size())), all.end());
        m_seen = all.size();
        return fresh;
    }

    // The session manager's Stop, to the tray alone: the proxy is a client
    // of the manager too.
    void stop_from_manager(const account& who)
    {
        auto& manager = *m_ws.desktop_of(who).manager;
        for (const auto& client : manager.clients()) {
            if (client.app_id == "nrvtray") {
                EXPECT_EQ(manager.emit("Stop", client.path), 1u);
            }
        }
    }

    notification_standin& notes(const account& who) { return m_tray.notes(who); }
    sandbox_process& start_tray(const account& who) { return m_tray.launch(who); }
    tool_run run_tray(const account& who, const strings& env = {"TERM=xterm"}) { return m_tray.run_tray(who, env); }
    bool greeted(const account& who, sandbox_process& tray) { return m_tray.greeted(who, tray); }
    void exit_from_menu() { m_tray.exit_from_menu(); }
    std::size_t count(const account& who, const std::string& member) { return m_tray.count(who, member); }

    nrvtest::workstation m_ws;
    driver m_tray{m_ws};
    std::size_t m_seen = 0;
};

// No session: the tray runs the opener without a password, comes up on the
// unsecured session without asking its vacancy or the disk's state (its
// menu reads "Not mounted" all the same), and at Exit gives the vacancy
// back and closes the user's session. The tray, which will take the
// user's password in its window, is not dumpable.
TEST_F(TrayStart, WithoutSessionOpensOneAndClosesItAtTheEnd)
{
    install_opener();
    const account alice = m_ws.add_user("alice", "alice secret");
    m_ws.watch_session(alice);
    sandbox_process& tray = start_tray(alice);
    ASSERT_TRUE(greeted(alice, tray)) << tray.err();
    EXPECT_EQ(std::string(nrvtest::to_string(nrvtest::dumpable(tray.pid()))), "not dumpable");
    EXPECT_EQ(read_file(opener_record), "YES");
    // The check that found no proxy, then the tray's own session: a user's,
    // claimed at once, neither its vacancy nor the disk's state asked.
    EXPECT_THAT(members(m_ws.session_traffic(alice, 300)), ElementsAre("Start", "Start", "GetType", "SetVacant"));
    // "Status: Not mounted" from the start, nothing asked for it.
    m_tray.expect_menu_looks("menu-not-mounted");
    sandbox_process& proxy = m_ws.proxy_of(alice);
    {
        nrvtest::test_client other = m_ws.proxy_client(alice);
        ASSERT_TRUE(other.open().ok);
        EXPECT_EQ(other.call(dbus_iface::session::info::get_vacant()).status, status_false);
        other.close();
        other.finish();
    }

    exit_from_menu();
    EXPECT_EQ(tray.wait(30000), 0) << tray.err();
    // The claim given back, then the user's whole session closed.
    const strings after = members(m_ws.session_traffic(alice, 300));
    ASSERT_GE(after.size(), 2u);
    EXPECT_THAT(strings(after.end() - 2, after.end()), ElementsAre("SetVacant", "Close"));
    EXPECT_TRUE(m_ws.proxy_gone(alice, proxy));
    EXPECT_EQ(m_ws.run_tool(alice, {nrvtest::tool_program("nrvstatus")}).status, 2);
}

// Whatever ends the loop, the run ends with 0 and the user's session with
// it: a later tray finds none and opens a new one.
TEST_F(TrayStart, EveryWayOfEndingEndsTheRunAndTheSession)
{
    install_opener();
    const account alice = m_ws.add_user("alice", "alice secret");
    const struct {
        const char* name;
        std::function<void(sandbox_process&)> end;
    } ways[] = {
        {"Exit", [&](sandbox_process&) { exit_from_menu(); }},
        {"SIGTERM", [](sandbox_process& tray) { tray.signal(SIGTERM); }},
        {"SIGINT", [](sandbox_process& tray) { tray.signal(SIGINT); }},
        {"SIGHUP", [](sandbox_process& tray) { tray.signal(SIGHUP); }},
        {"SIGQUIT", [](sandbox_process& tray) { tray.signal(SIGQUIT); }},
        {"the session manager's Stop", [&](sandbox_process&) { stop_from_manager(alice); }},
        // The proxy's "TerminateSession" once nrvclose has ended the session.
        {"nrvclose",
         [&](sandbox_process&) { EXPECT_EQ(m_ws.run_tool(alice, {nrvtest::tool_program("nrvclose")}).status, 0); }},
    };
    for (const auto& way : ways) {
        notes(alice).clear();
        sandbox_process& tray = start_tray(alice);
        ASSERT_TRUE(greeted(alice, tray)) << way.name << "\n" << tray.err();
        sandbox_process& proxy = m_ws.proxy_of(alice);
        way.end(tray);
        EXPECT_EQ(tray.wait(30000), 0) << way.name << "\n" << tray.err();
        EXPECT_TRUE(m_ws.proxy_gone(alice, proxy)) << way.name;
    }
}

// Starts that cannot go on end before any loop with their codes; on a
// terminal the reason goes to standard error, from the desktop (TERM unset,
// SHLVL "0") it is a notification.
TEST_F(TrayStart, RefusedStartsTellWhyAndEndWithTheirCodes)
{
    install_opener();
    const account bob = m_ws.sandbox().add_account("bob");

    tool_run run = run_tray(bob);
    EXPECT_EQ(run.status, 255) << run.transcript;
    EXPECT_EQ(run.err, std::string(not_registered) + "\n");
    EXPECT_EQ(read_file(opener_record), "YES");
    {
        const scoped_env no_term("TERM", std::nullopt);
        run = run_tray(bob, {"SHLVL=0"});
    }
    EXPECT_EQ(run.status, 255) << run.transcript;
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(bodies(notes(bob).wait_for(1)), ElementsAre(std::string("Error: ") + not_registered));

    // The administrator's own session is not a user's.
    const account admin = m_ws.admin();
    ASSERT_EQ(m_ws.open_with_password(admin, m_ws.admin_password()), 0);
    run = run_tray(admin);
    EXPECT_EQ(run.status, 5) << run.transcript;
    EXPECT_EQ(run.err, "Access denied\n");

    fs::remove(nrvpath::bin::nrvopen);
    run = run_tray(bob);
    EXPECT_EQ(run.status, 6) << run.transcript;
    EXPECT_EQ(run.err, "Spawn failure: No such file or directory\n");

    // An opener ended by a signal has no exit status to tell.
    write_script(nrvpath::bin::nrvopen, "#!/bin/sh\nkill -KILL $$\n");
    run = run_tray(bob);
    EXPECT_EQ(run.status, 6) << run.transcript;
    EXPECT_EQ(run.err, "Spawn failure: nrvopen was ended by signal SIGKILL\n");
}

// A session opened with the password already has its tray: a second one
// asks the vacancy, is refused, and gives its own session with the proxy up.
TEST_F(TrayStart, SecondTrayOfASecuredSessionIsAlreadyLaunched)
{
    const account alice = m_ws.add_user("alice", "alice secret");
    ASSERT_EQ(m_ws.open_with_password(alice, "alice secret"), 0);
    m_ws.watch_session(alice);
    sandbox_process& first = start_tray(alice);
    ASSERT_TRUE(greeted(alice, first)) << first.err();
    EXPECT_EQ(count(alice, "GetVacant"), 1u);
    const std::size_t stops = count(alice, "Stop");

    const tool_run second = run_tray(alice);
    EXPECT_EQ(second.status, 8) << second.transcript;
    EXPECT_EQ(second.err, "Already launched\n");
    // Its start decision's Stop and the Stop of the session it gave up.
    EXPECT_EQ(count(alice, "Stop"), stops + 2);
    EXPECT_TRUE(first.running());
}

// A tray that never comes up leaves the session it found as it was: a
// secured session with no tray, which the person opened by hand. Without a
// display the tray claims the session, finds it cannot show anything, gives
// the claim back and its own session with the proxy up, and sends no Close;
// with a bad command line it asks the proxy nothing at all. Each time the
// proxy still serves and the next tray may claim the session.
TEST_F(TrayStart, ATrayThatCannotComeUpLeavesTheSecuredSessionAsItWas)
{
    const account alice = m_ws.add_user("alice", "alice secret");
    ASSERT_EQ(m_ws.open_with_password(alice, "alice secret"), 0);
    m_ws.watch_session(alice);
    sandbox_process& proxy = m_ws.proxy_of(alice);
    const strings claimed_and_given_back{"Start",   "GetType",   "GetIsSecure", "Stop",      "Start",
                                         "GetType", "GetVacant", "SetVacant",   "SetVacant", "Stop"};
    const struct {
        const char* name;
        // DISPLAY for the tray; none: unset.
        std::optional<std::string> display;
        strings args;
        int status;
        std::string err;
        strings traffic;
    } cases[] = {
        {"no DISPLAY", std::nullopt, {}, 255, no_display, claimed_and_given_back},
        // No server answers there (the test's own screen has another number).
        {"the DISPLAY of no server", ":4711", {}, 255, no_display, claimed_and_given_back},
        {"a stray argument", m_tray.screen().display(), {"foo"}, 1, "Invalid option: foo\n", {}},
        {"an unknown option", m_tray.screen().display(), {"--no-such-option"}, 1, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notes(alice).clear();
        new_traffic(alice, 0);
        nrvtest::tool_options options;
        options.env = {"TERM=xterm", "GSETTINGS_BACKEND=memory"};
        tool_run run;
        {
            const scoped_env display("DISPLAY", c.display);
            const scoped_env no_wayland("WAYLAND_DISPLAY", std::nullopt);
            strings argv{nrvtest::tool_program("nrvtray")};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            run = m_ws.run_tool(alice, argv, {}, options);
        }
        EXPECT_EQ(run.status, c.status) << run.transcript;
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err);
        }
        EXPECT_THAT(new_traffic(alice), ElementsAreArray(c.traffic));
        EXPECT_TRUE(notes(alice).notifications().empty());
        ASSERT_TRUE(proxy.running()) << "the user's session ended";
        EXPECT_EQ(vacancy(alice), status_true) << "the claim was not given back";
        new_traffic(alice, 0);
    }
    EXPECT_EQ(m_ws.run_tool(alice, {nrvtest::tool_program("nrvstatus")}).status, 0);
}

// A request to end that comes while the tray is still setting up, here
// while it waits for the proxy of an opener that ended at once, ends the
// run before anything is shown: the session the person opened meanwhile
// stays open, and the tray's claim on it is given back.
TEST_F(TrayStart, ARequestToEndDuringTheSetUpLeavesTheSessionOpen)
{
    write_script(nrvpath::bin::nrvopen, "#!/bin/sh\nexit 0\n");
    const account alice = m_ws.add_user("alice", "alice secret");
    m_ws.watch_session(alice);
    const struct {
        const char* name;
        std::function<void(sandbox_process&)> end;
    } ways[] = {
        {"SIGTERM", [](sandbox_process& tray) { tray.signal(SIGTERM); }},
        {"the session manager's Stop", [&](sandbox_process&) { stop_from_manager(alice); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        notes(alice).clear();
        new_traffic(alice, 0);
        sandbox_process& tray = start_tray(alice);
        // The start decision and the first try found no proxy: the tray
        // has registered with the session manager and pauses for a while.
        strings sent;
        const auto read_on = [&] {
            const strings more = new_traffic(alice, 100);
            sent.insert(sent.end(), more.begin(), more.end());
        };
        ASSERT_TRUE(eventually(
            [&] {
                read_on();
                return count_of(sent, "Start") >= 2;
            },
            30s));
        way.end(tray);
        ASSERT_EQ(m_ws.open_with_password(alice, "alice secret"), 0);
        sandbox_process& proxy = m_ws.proxy_of(alice);
        EXPECT_EQ(tray.wait(60000), 0) << tray.err();
        EXPECT_EQ(count_of(bodies(notes(alice).notifications()), started_text), 0u) << "the tray came up";
        read_on();
        EXPECT_EQ(count_of(sent, "Close"), 0u);
        EXPECT_EQ(count_of(sent, "SetVacant"), 2u);
        ASSERT_TRUE(proxy.running()) << "the user's session ended";
        EXPECT_EQ(vacancy(alice), status_true) << "the claim was not given back";
        // No session for the next way's tray to find.
        EXPECT_EQ(m_ws.run_tool(alice, {nrvtest::tool_program("nrvclose")}).status, 0);
        EXPECT_TRUE(m_ws.proxy_gone(alice, proxy));
    }
}

// An opener that ends with 0 but serves nothing: the tray tries ten times,
// six seconds apart, and gives up about a minute after its first try.
TEST_F(TrayStart, WithoutProxyAfterTheOpenerGivesUpAfterAMinute)
{
    write_script(nrvpath::bin::nrvopen, "#!/bin/sh\nexit 0\n");
    const account alice = m_ws.sandbox().add_account("alice");
    const auto begin = std::chrono::steady_clock::now();
    nrvtest::tool_options options;
    options.env = {"TERM=xterm"};
    options.timeout_ms = 150000;
    const tool_run run = m_ws.run_tool(alice, {nrvtest::tool_program("nrvtray")}, {}, options);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(run.status, 2) << run.transcript;
    EXPECT_EQ(run.err, "No access to Norvale service\n");
    EXPECT_GE(took, 55s);
    EXPECT_LE(took, 120s);
}

}  // namespace
