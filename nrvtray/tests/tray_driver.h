#pragma once

// A person at the tray's desktop, for the whole-system tests of the tray
// (on the host and in the VM): the screen with its tray host, the
// account's notification service, the tray started as the desktop starts
// it, the menu popped up from the icon and its items chosen with the
// keyboard, windows found by their titles and typed into, and what went
// over the account's session bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/nrvpath.h"
#include "support/desktop.h"
#include "support/notification_standin.h"
#include "support/workstation.h"
#include "testsupport/scoped_env.h"

namespace nrvtest::tray {

using strings = std::vector<std::string>;
using nrvtest::scoped_env;
using namespace std::chrono_literals;

inline constexpr const char* started_text = "Tray application is started";
inline constexpr const char* not_mounted = "Virtual disk isn't mounted";
inline constexpr const char* verification = "Verification";

// A rectangle of a window, in its own pixels.
struct area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

inline strings members(const strings& record)
{
    strings out;
    for (const std::string& m : record)
        if (m.rfind("ru.corvane.", 0) == 0)
            out.push_back(m.substr(m.rfind('.') + 1));
    return out;
}

inline strings bodies(const std::vector<notification_standin::notification>& seen)
{
    strings out;
    for (const auto& n : seen)
        out.push_back(n.body);
    return out;
}

inline std::size_t count_of(const strings& list, const std::string& item)
{
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s)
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

class driver {
public:
    // Installs the pictures and the opener as the package does, and starts
    // the screen.
    explicit driver(workstation& ws) : m_ws(ws)
    {
        m_ws.install_at(nrvpath::tray::icon, NRV_TRAY_DATA "/icon.png");
        m_ws.install_at(nrvpath::tray::app_logo, NRV_TRAY_DATA "/application-logo.png");
        m_ws.install_at(nrvpath::bin::nrvopen, nrvopen_program());
        m_screen = std::make_unique<desktop>();
    }

    desktop& screen() { return *m_screen; }
    std::pair<int, std::string> x(const strings& argv) { return m_screen->run(argv); }

    // No password in any notification or log line; the desktop's log for
    // a failed case.
    void check_secrets(const strings& passwords, bool failed)
    {
        for (const auto& [uid, notes] : m_notes)
            for (const std::string& body : bodies(notes->notifications()))
                for (const std::string& password : passwords)
                    EXPECT_EQ(body.find(password), std::string::npos) << body;
        for (const auto& entry : m_ws.journal().entries())
            for (const std::string& password : passwords)
                EXPECT_EQ(entry.message().find(password), std::string::npos) << entry.message();
        if (failed)
            std::cerr << "desktop log:\n" << m_screen->log();
    }

    notification_standin& notes(const account& who)
    {
        auto& held = m_notes[who.uid];
        if (!held)
            held = std::make_unique<notification_standin>(*m_ws.desktop_of(who).bus, who.uid, who.gid);
        return *held;
    }

    // The tray as the desktop starts it, left running.
    sandbox_process& launch(const account& who, const strings& env = {})
    {
        notes(who);
        strings all{"TERM=xterm", "GSETTINGS_BACKEND=memory"};
        all.insert(all.end(), env.begin(), env.end());
        return m_ws.start_as(who, {tool_program("nrvtray")}, all);
    }

    // True once the tray has greeted, that is, its loop runs; false as soon
    // as it has ended.
    bool greeted(const account& who, sandbox_process& tray, std::chrono::milliseconds limit = 60s)
    {
        const auto greeting = [&] { return count_of(bodies(notes(who).notifications()), started_text) > 0; };
        eventually([&] { return greeting() || !tray.running(); }, limit);
        return greeting();
    }

    // The tray as the desktop starts it, its session bus watched; returns
    // once its loop runs.
    sandbox_process& start_tray(const account& who, const strings& env = {})
    {
        m_ws.watch_session(who);
        sandbox_process& tray = launch(who, env);
        EXPECT_TRUE(eventually([&] { return count_of(bodies(notes(who).notifications()), started_text) == 1; }, 120s))
            << "the tray did not start";
        return tray;
    }

    // The tray from start to end, on a terminal.
    tool_run run_tray(const account& who, const strings& env = {"TERM=xterm"})
    {
        notes(who);
        tool_options options;
        options.env = env;
        options.env.push_back("GSETTINGS_BACKEND=memory");
        return m_ws.run_tool(who, {tool_program("nrvtray")}, {}, options);
    }

    // The output of an xdotool search that found something. A window that
    // goes while the search walks the tree (a tooltip's, a notification's)
    // ends it with an X error, as if nothing were found: it searches again
    // until it finds, empty when it never does.
    std::string search(const strings& argv)
    {
        std::string found;
        eventually([&] {
            const auto [status, ids] = x(argv);
            found = status == 0 ? ids : std::string();
            return status == 0;
        });
        return found;
    }

    // The ids of every mapped window (the icon's among them).
    std::set<std::string> mapped()
    {
        std::set<std::string> ids;
        std::istringstream lines(search({"xdotool", "search", "--onlyvisible", "--class", "."}));
        for (std::string id; lines >> id;)
            ids.insert(id);
        return ids;
    }

    // Pops the menu up from the icon (clicked until the menu maps) and
    // returns its window's id, empty when it did not pop up.
    std::string pop_menu()
    {
        const std::string ids = search({"xdotool", "search", "--name", "^Norvale$"});
        EXPECT_FALSE(ids.empty()) << "no status icon";
        if (ids.empty())
            return {};
        const std::string icon = ids.substr(0, ids.find('\n'));
        const std::set<std::string> before = mapped();
        std::string menu;
        // The largest new window: a tooltip of the icon may map beside it.
        const auto menu_up = [&] {
            long largest = 0;
            for (const std::string& id : mapped()) {
                if (before.contains(id))
                    continue;
                const auto [w, h] = size_of(id);
                if (menu.empty() || long{w} * h > largest) {
                    menu = id;
                    largest = long{w} * h;
                }
            }
            return !menu.empty();
        };
        bool up = false;
        for (int attempt = 0; attempt < 3 && !up; ++attempt) {
            EXPECT_EQ(x({"xdotool", "mousemove", "--window", icon, "4", "4", "click", "1"}).first, 0);
            up = eventually(menu_up, 5s);
        }
        EXPECT_TRUE(up) << "the menu did not pop up";
        // The menu grabs the keyboard as it maps.
        std::this_thread::sleep_for(300ms);
        return up ? menu : std::string();
    }

    // Pops the menu up and picks the downs-th item that can be chosen (the
    // keyboard skips the status line, the separators and the items turned
    // off).
    void choose(int downs)
    {
        ASSERT_FALSE(pop_menu().empty());
        for (int i = 0; i < downs; ++i)
            x({"xdotool", "key", "Down"});
        x({"xdotool", "key", "Return"});
    }

    // Exit while no disk is mounted: Mount is the first item that can be
    // chosen, Exit the second.
    void exit_from_menu() { choose(2); }

    // The menu as it pops up, held against its picture in the tree (which
    // is how its status line is read), then closed unused.
    void expect_menu_looks(const std::string& golden)
    {
        const std::string menu = pop_menu();
        ASSERT_FALSE(menu.empty());
        expect_looks(menu, golden);
        x({"xdotool", "key", "Escape"});
        EXPECT_TRUE(eventually([&] { return !mapped().contains(menu); }, 5s)) << "the menu stayed up";
    }

    // The window of that title, focused, held against its picture; what
    // lies under `mask` (text that changes as it is watched, such as the
    // countdown's seconds) is left out of both.
    void expect_window_looks(const std::string& title, const std::string& golden, const area& mask = {})
    {
        const auto ids = m_screen->visible_windows(title);
        ASSERT_FALSE(ids.empty()) << title;
        const std::string id = std::to_string(ids.front());
        x({"xdotool", "windowactivate", "--sync", id});
        std::this_thread::sleep_for(500ms);
        expect_looks(id, golden, mask);
    }

    bool shown(const std::string& title, bool yes = true, std::chrono::milliseconds limit = 15s)
    {
        return eventually([&] { return !m_screen->visible_windows(title).empty() == yes; }, limit);
    }

    // Focuses the window and types into its focused widget: text, or a key
    // named after "key:".
    void type_into(const std::string& title, const strings& keys)
    {
        const auto ids = m_screen->visible_windows(title);
        ASSERT_FALSE(ids.empty()) << title;
        for (const std::string& key : keys) {
            if (key.rfind("key:", 0) != 0) {
                ASSERT_TRUE(m_screen->add_keys(key)) << "no key for a letter of " << key;
            }
        }
        const std::string id = std::to_string(ids.front());
        x({"xdotool", "windowactivate", "--sync", id});
        std::this_thread::sleep_for(300ms);
        for (const std::string& key : keys)
            x(key.rfind("key:", 0) == 0 ? strings{"xdotool", "key", key.substr(4)}
                                        : strings{"xdotool", "type", "--delay", "30", key});
    }

    strings traffic(const account& who, int wait_ms = 500) { return members(m_ws.session_traffic(who, wait_ms)); }

    // The number of times the member appears in the account's session
    // traffic so far.
    std::size_t count(const account& who, const std::string& member, int wait_ms = 300)
    {
        return count_of(traffic(who, wait_ms), member);
    }

    // The body of the next notification after the first `seen` ones.
    std::string next_note(const account& who, std::size_t seen, int timeout_ms = 30000)
    {
        const auto all = notes(who).wait_for(seen + 1, timeout_ms);
        return all.size() > seen ? all[seen].body : std::string();
    }

private:
    std::pair<int, int> size_of(const std::string& id)
    {
        const std::string shell = x({"xdotool", "getwindowgeometry", "--shell", id}).second;
        int width = 0;
        int height = 0;
        if (const auto at = shell.find("WIDTH="); at != std::string::npos)
            width = std::atoi(shell.c_str() + at + 6);
        if (const auto at = shell.find("HEIGHT="); at != std::string::npos)
            height = std::atoi(shell.c_str() + at + 7);
        return {width, height};
    }

    // A window's picture against golden_dir/<golden>.png: the same size, and
    // no more than a few pixels (a text cursor's blink) off by more than the
    // fuzz. With NRV_TRAY_GOLDEN_UPDATE naming a directory of the machine
    // the picture is written there instead and nothing is compared. A
    // mismatch keeps the picture and the difference under the build tree
    // and names them. Both directories are the machine's, reached past the
    // sandbox's overlay, which would drop whatever is written through it.
    void expect_looks(const std::string& id, const std::string& golden, const area& mask = {})
    {
        namespace fs = std::filesystem;
        const std::string dir = "/tmp/nrvtray-shots";
        fs::create_directories(dir);
        const std::string shot = dir + "/" + golden + ".png";
        const std::string diff = dir + "/" + golden + "-diff.png";
        ASSERT_EQ(x({"import", "-window", id, shot}).first, 0) << "no picture of window " << id;
        if (const char* update = std::getenv("NRV_TRAY_GOLDEN_UPDATE"); update != nullptr && *update != '\0') {
            const std::string to = std::string(update) + "/" + golden + ".png";
            fs::copy_file(shot, m_ws.sandbox().machine_path(to), fs::copy_options::overwrite_existing);
            std::cerr << "golden written: " << to << "\n";
            return;
        }
        const std::string expected = std::string(NRV_TRAY_GOLDEN) + "/" + golden + ".png";
        std::string left = expected;
        std::string right = shot;
        if (mask.width > 0 && mask.height > 0) {
            const std::string box = "rectangle " + std::to_string(mask.x) + "," + std::to_string(mask.y) + " " +
                                    std::to_string(mask.x + mask.width - 1) + "," +
                                    std::to_string(mask.y + mask.height - 1);
            left = dir + "/" + golden + "-expected-masked.png";
            right = dir + "/" + golden + "-masked.png";
            for (const auto& [from, to] : {std::pair{expected, left}, std::pair{shot, right}})
                ASSERT_EQ(x({"convert", from, "-fill", "black", "-draw", box, to}).first, 0) << "cannot mask " << from;
        }
        const auto [code, out] =
            x({"sh", "-c", "compare -metric AE -fuzz 10% \"$1\" \"$2\" \"$3\" 2>&1", "sh", left, right, diff});
        const long off = code == 0 || code == 1 ? std::atol(out.c_str()) : -1;
        if (off >= 0 && off <= pixel_tolerance)
            return;
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        const std::string kept =
            std::string(NRV_TRAY_SHOTS) + "/" + test->test_suite_name() + "." + test->name() + "/" + golden;
        std::error_code ec;
        fs::create_directories(m_ws.sandbox().machine_path(fs::path(kept).parent_path().string()), ec);
        fs::copy_file(shot, m_ws.sandbox().machine_path(kept + ".png"), fs::copy_options::overwrite_existing, ec);
        if (fs::exists(diff))
            fs::copy_file(diff, m_ws.sandbox().machine_path(kept + "-diff.png"), fs::copy_options::overwrite_existing,
                          ec);
        if (ec)
            std::cerr << "screenshot not kept under " << kept << ": " << ec.message() << "\n";
        else
            std::cerr << "screenshot kept: " << kept << ".png\n";
        ADD_FAILURE() << "the window does not look like " << expected << " (" << out << ")\n  seen: " << kept
                      << ".png\n  difference: " << kept << "-diff.png";
    }

    static constexpr long pixel_tolerance = 40;

    workstation& m_ws;
    std::unique_ptr<desktop> m_screen;
    std::map<uid_t, std::unique_ptr<notification_standin>> m_notes;
};

}  // namespace nrvtest::tray
