// The connector's pure pieces: its options, its return codes and the web
// panel's environment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nrvface.h"

namespace {

using strings = std::vector<std::string>;
using nrvface::AppContext;
using nrvface::ConfigContext;

// Each row runs parse_args on "nrvface" plus its words. A result of -1 means parsing went on and
// filled the context, 1 is an invalid option, and 0 is what "-v" returns. The rows show that "-p"
// accepts 0 but rejects 70000, -1 and "x", that "--port=9" is accepted, and that a stray word such
// as "extra" leaves every field at its default.
TEST(Options, Table)
{
    // A port or time-out of -1 with its _given flag false means it was not given; web turns false
    // only with "--single".
    const struct {
        strings args;
        int result;
        int port;
        bool port_given;
        int timeout;
        bool timeout_given;
        bool web;
    } cases[] = {
        {{}, -1, -1, false, -1, false, true},
        {{"-p", "8081", "-t", "5"}, -1, 8081, true, 5, true, true},
        // The listener refuses port 0 later, with an error of its own.
        {{"-p", "0"}, -1, 0, true, -1, false, true},
        {{"-p", "70000"}, 1, -1, false, -1, false, true},
        {{"-p", "-1"}, 1, -1, false, -1, false, true},
        {{"-p", "x"}, 1, -1, false, -1, false, true},
        // The time-out is taken as given, even -1.
        {{"-t", "-1"}, -1, -1, false, -1, true, true},
        {{"--single"}, -1, -1, false, -1, false, false},
        {{"-v"}, 0, -1, false, -1, false, true},
        {{"--port=9"}, -1, 9, true, -1, false, true},
        {{"extra"}, -1, -1, false, -1, false, true},
    };
    for (const auto& c : cases) {
        // The program name takes argv[0], as in main, so the options start at argv[1].
        strings words{"nrvface"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        // argv points into the strings held by words, so words must stay alive and unchanged until
        // parse_args returns.
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        // The trailing null mirrors main's argv[argc].
        argv.push_back(nullptr);
        // A fresh context for each row, so no field carries over from the row before.
        AppContext app;
        const std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(nrvface::parse_args(static_cast<int>(words.size()), argv.data(), app), c.result) << label;
        // Results other than -1 stop parsing early, so the context's fields are not compared.
        if (c.result != -1)
            continue;
        EXPECT_EQ(app.port, c.port) << label;
        EXPECT_EQ(app.port_given, c.port_given) << label;
        EXPECT_EQ(app.timeout, c.timeout) << label;
        EXPECT_EQ(app.timeout_given, c.timeout_given) << label;
        EXPECT_EQ(app.web, c.web) << label;
    }
}

TEST(ReturnCodes, CycleAndHelpText)
{
    EXPECT_EQ(nrvface::print_all_codes(),
              "\nReturn codes: \n0 - Success\n1 - Invalid option\n2 - The config doesn't exist or has an invalid "
              "format\n3 - Timed out. Session not open or service not running\n4 - Access denied\n5 - Service "
              "error\n6 - Spawn error\n7 - The command was not executed for another reason");
    // Incrementing past other, the last code (7), wraps around to success (0).
    auto code = nrvface::retcode::other;
    EXPECT_EQ(++code, nrvface::retcode::success);
    // A value outside the enum gives a text with its number instead of failing.
    EXPECT_EQ(nrvface::retcode_to_string(static_cast<nrvface::retcode>(9)), "Unknown error: 9");
}

TEST(PanelEnvironment, OwnEntriesFirstAndOnceEach)
{
    ConfigContext config;
    config.webserver_root_path = "/srv/web";
    config.webserver_port = "8080";
    config.nrvface_ip = "127.0.0.1";
    AppContext app;
    app.port = 8081;
    const strings inherited = {"PATH=/bin", "NRV_FACE_URL=http://stale", "HOME=/root", "NRV_FACE_PORT=:1",
                               "NRV_FACE_URLX=kept"};
    EXPECT_EQ(nrvface::panel_environment(app, config, inherited),
              (strings{"NRV_WEB_ROOT=/srv/web", "NRV_WEBSERVER_PORT=:8080", "NRV_FACE_URL=http://127.0.0.1",
                       "NRV_FACE_PORT=:8081", "PATH=/bin", "HOME=/root", "NRV_FACE_URLX=kept"}));
    // Quiet: what nrvopen gave the connector, unchanged.
    app.quiet = true;
    EXPECT_EQ(nrvface::panel_environment(app, config, inherited), inherited);
}

TEST(SimpleTimer, FiresOnceUnlessStopped)
{
    std::atomic<int> fired{0};
    {
        // It fires after 20 ms; the 100 ms sleep leaves a margin, and the scope destroys the timer
        // before the count is read.
        nrvface::SimpleTimer timer;
        timer.start(std::chrono::milliseconds(20), [&fired] { ++fired; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(timer.remaining(), 0);
    }
    EXPECT_EQ(fired.load(), 1);
    nrvface::SimpleTimer stopped;
    stopped.start(std::chrono::seconds(60), [&fired] { ++fired; });
    // remaining() counts milliseconds, so a 60 s timer just started reads above 59000.
    EXPECT_GT(stopped.remaining(), 59000);
    // Stopped before it expires, the callback never runs and the count stays at 1.
    stopped.stop();
    EXPECT_EQ(fired.load(), 1);
}

}  // namespace
