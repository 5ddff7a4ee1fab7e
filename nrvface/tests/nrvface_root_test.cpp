// nrvface in the whole system: the daemon on a private system bus, a
// workstation that nrvinit prepared, and the administrator's desktop with a
// real nrvopen serving its session bus. The connector runs as the account,
// started by hand or by `nrvopen -w`; the web panel is a stand-in that
// records how it was started. Requests come from clients of the same
// account, as the panel and the proxy are.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/nrvpath.h"
#include "support/workstation.h"
#include "testsupport/dumpable.h"
#include "testsupport/loopback.h"

namespace fs = std::filesystem;
using nrvtest::account;
using nrvtest::sandbox_process;
using nrvtest::tool_run;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

using strings = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr const char* panel_dir = "/run/nrvtest/panel";
constexpr const char* web_root = "/srv/nrvweb";
constexpr const char* disk_dir = "/srv/nrvvd";
constexpr const char* container_dir = "/srv/nrvcc";
constexpr const char* ready_line = "Server run on port: ";
constexpr const char* close_success = "{\"status\":{\"code\":0,\"info\":\"success\"}}";

// The CPU time a process has used so far, all its threads, from its stat
// line; nothing once it has ended.
std::optional<double> cpu_seconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return std::nullopt;
    // The command name can hold spaces and parentheses: the fields counted
    // from the state on start after its last ")".
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(name_end + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        else if (i == 15)
            stime = std::stoull(field);
    }
    if (!fields)
        return std::nullopt;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The web panel: it records its arguments, its environment, where its
// output goes and its pid, then stays.
constexpr const char* panel_standin = R"(#!/bin/sh
d=/run/nrvtest/panel
out=$(readlink /proc/$$/fd/1)
echo "$out" > $d/stdout
env > $d/env
echo "$#" > $d/argc
echo $$ > $d/pid
exec sleep 120
)";

// A raw HTTP client: sends the segments with a pause between them and
// prints what came back, "<none>" when the connection closed without a
// byte; "<close>" alone closes at once. "idle N" first opens N connections that send nothing and, after
// the request, prints how many of them the server had closed within the
// wait.
constexpr const char* raw_client = R"(import socket, sys, time
port = int(sys.argv[1])
idle = int(sys.argv[2])
pause = float(sys.argv[3])
segments = [a.encode('latin-1') for a in sys.argv[4:]]
idlers = [socket.create_connection(('127.0.0.1', port)) for _ in range(idle)]
s = socket.create_connection(('127.0.0.1', port))
if segments == [b'<close>']:
    s.close()
    sys.stdout.write('<closed>')
    sys.exit(0)
s.settimeout(20)
for i, seg in enumerate(segments):
    if i:
        time.sleep(pause)
    if seg:
        s.sendall(seg)
reply = b''
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
except OSError:
    pass
sys.stdout.write(reply.decode('latin-1') if reply else '<none>')
if idle:
    closed = 0
    for c in idlers:
        c.settimeout(15)
        try:
            if c.recv(1) == b'':
                closed += 1
        except OSError:
            closed += 1
    sys.stdout.write('\nidle closed: %d' % closed)
)";

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The system's own members in a session-bus record, without interfaces.
strings members(const strings& record, std::size_t from = 0)
{
    strings out;
    for (std::size_t i = from; i < record.size(); ++i)
        if (record[i].rfind("ru.corvane.", 0) == 0)
            out.push_back(record[i].substr(record[i].rfind('.') + 1));
    return out;
}

// The members of the calls to the system's interfaces in dbus-monitor's
// output, in order.
strings proxy_calls(const std::string& monitored)
{
    strings out;
    std::istringstream lines(monitored);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("method call ", 0) != 0 || line.find("interface=ru.corvane.session.") == std::string::npos)
            continue;
        const auto at = line.find("member=");
        out.push_back(line.substr(at + 7));
    }
    return out;
}

class Nrvface : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* dir : {web_root, disk_dir, container_dir})
            fs::create_directories(dir);
        fs::create_directories(panel_dir);
        fs::permissions(panel_dir, fs::perms::all);
        std::ofstream("/usr/bin/nrvuibs") << panel_standin;
        fs::permissions("/usr/bin/nrvuibs", fs::perms(0755));
        std::ofstream("/run/nrvtest/raw_client.py") << raw_client;
        m_program = m_ws.sandbox().install_program(nrvtest::tool_program("nrvface"));
        m_keys = {
            {"container_path", container_dir},   {"virtual_disk_path", disk_dir},
            {"webserver_root_path", web_root},   {"webserver_port", "8080"},
            {"nrvface_ip", "127.0.0.1"},         {"nrvface_port", std::to_string(m_port)},
            {"nrvface_connection_timeout", "5"},
        };
        write_config();
    }

    // The workstation's configuration with the connector's keys; a key
    // given as nullopt is left out.
    void write_config(const std::map<std::string, std::optional<std::string>>& changes = {})
    {
        std::map<std::string, std::optional<std::string>> keys(m_keys.begin(), m_keys.end());
        for (const auto& [key, value] : changes)
            keys[key] = value;
        if (m_base_config.empty())
            m_base_config = read_file(nrvpath::config_file);
        std::string text;
        std::istringstream base(m_base_config);
        for (std::string line; std::getline(base, line);)
            if (!keys.contains(line.substr(0, line.find(' '))))
                text += line + "\n";
        for (const auto& [key, value] : keys) {
            if (value)
                text += key + " = " + *value + "\n";
        }
        std::ofstream(nrvpath::config_file, std::ios::trunc) << text;
    }

    void open_admin()
    {
        std::string shown;
        ASSERT_EQ(m_ws.open_with_password(m_ws.admin(), m_ws.admin_password(), {}, &shown), 0) << shown;
    }

    sandbox_process& start_face(const account& who, const strings& args, const strings& env = {})
    {
        strings argv{m_program};
        argv.insert(argv.end(), args.begin(), args.end());
        return m_ws.sandbox().start(m_ws.as_account(who, argv, env));
    }

    sandbox_process& start_ready(const strings& args, const strings& env = {})
    {
        strings all{"-p", std::to_string(m_port), "-t", "5"};
        all.insert(all.end(), args.begin(), args.end());
        sandbox_process& face = start_face(m_ws.admin(), all, env);
        EXPECT_TRUE(
            wait_until([&] { return face.out().find(ready_line) != std::string::npos || !face.running(); }, 20s))
            << face.err();
        EXPECT_EQ(face.out(), ready_line + std::to_string(m_port) + "\n") << face.err();
        return face;
    }

    tool_run run_face(const strings& args)
    {
        strings argv{nrvtest::tool_program("nrvface")};
        argv.insert(argv.end(), args.begin(), args.end());
        return m_ws.run_tool(m_ws.admin(), argv);
    }

    // A program run as the account to its end: its standard output.
    std::string run_as(const account& who, const strings& argv, int timeout_ms = 40000, const strings& env = {})
    {
        sandbox_process& p = m_ws.sandbox().start(m_ws.as_account(who, argv, env));
        p.wait(timeout_ms);
        return p.out();
    }

    std::string curl(const std::string& path, const account& who)
    {
        return run_as(who, {"/usr/bin/curl", "-s", "-i", "--max-time", "15",
                            "http://127.0.0.1:" + std::to_string(m_port) + path});
    }
    std::string curl(const std::string& path) { return curl(path, m_ws.admin()); }

    std::string raw(const strings& segments, double pause = 0.05, int idle = 0, const account* who = nullptr)
    {
        strings argv{"/usr/bin/python3", "/run/nrvtest/raw_client.py", std::to_string(m_port), std::to_string(idle),
                     std::to_string(pause)};
        argv.insert(argv.end(), segments.begin(), segments.end());
        return run_as(who != nullptr ? *who : m_ws.admin(), argv, 60000);
    }

    nrvtest::workstation m_ws;
    const int m_port = nrvtest::free_port();
    std::string m_program;
    std::string m_base_config;
    std::map<std::string, std::string> m_keys;
};

TEST_F(Nrvface, StartupFailuresTable)
{
    m_ws.desktop_of(m_ws.admin());
    const std::string bad = "The config doesn't exist or has an invalid format: \"";
    const std::string port = std::to_string(m_port);
    using changes = std::map<std::string, std::optional<std::string>>;
    const struct {
        const char* what;
        changes config;
        strings args;
        int status;
        std::string err;
    } cases[] = {
        {"time-out with a letter",
         {{"nrvface_connection_timeout", "5s"}},
         {},
         2,
         bad + "nrvface_connection_timeout\": Incorrect value\n"},
        {"empty time-out",
         {{"nrvface_connection_timeout", ""}},
         {},
         2,
         bad + "nrvface_connection_timeout\": Incorrect value\n"},
        // -t given: the key is never read, and with no proxy the deadline
        // ends the run.
        {"time-out from -t",
         {{"nrvface_connection_timeout", "5s"}},
         {"-t", "1"},
         3,
         "Error: Timed out. Session not open or service not running\n"},
        {"empty disk directory", {{"virtual_disk_path", ""}}, {}, 2, bad + "virtual_disk_path\": Incorrect value\n"},
        {"missing disk directory",
         {{"virtual_disk_path", "/srv/none"}},
         {},
         2,
         bad + "virtual_disk_path\": No such file or directory\n"},
        {"bad connector port", {{"nrvface_port", "port"}}, {}, 2, bad + "nrvface_port\": Incorrect value\n"},
        {"bad panel port", {{"webserver_port", "x"}}, {}, 2, bad + "webserver_port\": Incorrect value\n"},
        // Every interface would open the connector to other hosts.
        {"wildcard address", {{"nrvface_ip", "0.0.0.0"}}, {}, 2, bad + "nrvface_ip\": Incorrect value\n"},
        {"no container directory",
         {{"container_path", std::nullopt}},
         {"-t", "1"},
         7,
         "The command was not executed for another reason: No such file or directory\n"},
        {"port out of range", {}, {"-p", "70000"}, 1, "Parsing error: Invalid port value\n"},
        {"port 0", {}, {"-p", "0"}, 7, "Unable to setup the server: Invalid port 0: it must lie between 1 and 65535\n"},
    };
    for (const auto& c : cases) {
        write_config(c.config);
        const tool_run run = run_face(c.args);
        EXPECT_EQ(run.status, c.status) << c.what << run.transcript;
        EXPECT_EQ(run.err, c.err) << c.what;
    }
    const tool_run bogus = run_face({"--bogus"});
    EXPECT_EQ(bogus.out, "Option error: Unknown option --bogus\n");
}

TEST_F(Nrvface, WithoutProxyItGivesUpAfterTheDeadlineWithoutSpinning)
{
    const account admin = m_ws.admin();
    m_ws.watch_session(admin);
    const auto tries = [&] {
        const strings seen = members(m_ws.session_traffic(admin));
        return std::count(seen.begin(), seen.end(), "Start");
    };
    const auto start = std::chrono::steady_clock::now();
    sandbox_process& face = start_face(admin, {"-p", std::to_string(m_port), "-t", "5"});
    // Only the wait is measured: from the connector's first Start to the
    // missing proxy, which it sends once its start-up is over (however
    // long a sanitizer and a loaded machine make that), for a second and
    // a half. A loaded machine only makes a spinning wait look cheaper,
    // never a sleeping one dearer.
    ASSERT_TRUE(wait_until([&] { return tries() > 0 || !face.running(); }, 30s)) << face.err();
    const auto waiting = std::chrono::steady_clock::now();
    const std::optional<double> early = cpu_seconds(face.pid());
    const auto tried_before = tries();
    const auto counted_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    const std::optional<double> late = cpu_seconds(face.pid());
    const auto tried = tries() - tried_before;
    const auto counted = std::chrono::steady_clock::now() - counted_from;
    EXPECT_EQ(face.wait(20000), 3);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GE(now - start, 4900ms);
    EXPECT_LT(now - waiting, 10s);
    ASSERT_TRUE(early && late) << face.err();
    EXPECT_LT(*late - *early, 0.3) << "CPU seconds spent in 1.5 s of waiting";
    // A try every 200 ms at most: a loop of requests spins through the bus.
    EXPECT_LE(tried, counted / 200ms + 2)
        << "tries of Start in " << std::chrono::duration_cast<std::chrono::milliseconds>(counted).count()
        << " ms of waiting";
    EXPECT_EQ(face.err(), "Error: Timed out. Session not open or service not running\n");
}

TEST_F(Nrvface, ProxyAppearingWithinTheDeadlineIsReached)
{
    m_ws.desktop_of(m_ws.admin());
    sandbox_process& face = start_face(m_ws.admin(), {"-p", std::to_string(m_port), "-t", "30", "--single"});
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(face.running());
    open_admin();
    ASSERT_TRUE(wait_until([&] { return face.out().find(ready_line) != std::string::npos; }, 30s)) << face.err();
    EXPECT_THAT(curl("/close"), HasSubstr(close_success));
    EXPECT_EQ(face.wait(10000), 0);
}

TEST_F(Nrvface, UsersSessionIsRefusedAndKeepsItsProxy)
{
    const account alice = m_ws.add_user("alice", "alice secret");
    std::string shown;
    ASSERT_EQ(m_ws.open_with_password(alice, "alice secret", {}, &shown), 0) << shown;
    sandbox_process& proxy = m_ws.proxy_of(alice);
    m_ws.watch_session(alice);
    const tool_run run = m_ws.run_tool(alice, {nrvtest::tool_program("nrvface"), "-p", std::to_string(m_port)});
    EXPECT_EQ(run.status, 4) << run.transcript;
    EXPECT_EQ(run.err, "Error: Access denied\n");
    // Only the connector's own session ends: Close would end alice's whole
    // session and unmount her disk.
    EXPECT_EQ(members(m_ws.session_traffic(alice, 500)), (strings{"Start", "GetType", "Stop"}));
    EXPECT_TRUE(proxy.running());
}

TEST_F(Nrvface, EveryStopAnnouncesTheEndThenClosesTheSession)
{
    const account admin = m_ws.admin();
    const struct {
        const char* what;
        std::function<void(sandbox_process&)> stop;
    } cases[] = {
        {"GET /close",
         [this](sandbox_process&) {
             const std::string reply = curl("/close");
             EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
             EXPECT_THAT(reply, testing::EndsWith(std::string("\r\n\r\n") + close_success));
         }},
        {"SIGTERM", [](sandbox_process& face) { face.signal(SIGTERM); }},
        {"SIGQUIT", [](sandbox_process& face) { face.signal(SIGQUIT); }},
        {"session manager's Stop",
         [this](sandbox_process&) {
             auto& manager = *m_ws.desktop_of(m_ws.admin()).manager;
             for (const auto& client : manager.clients()) {
                 if (client.app_id == "nrvface") {
                     EXPECT_EQ(manager.emit("Stop", client.path), 1u);
                 }
             }
         }},
    };
    for (const auto& c : cases) {
        open_admin();
        sandbox_process& proxy = m_ws.proxy_of(admin);
        // From here on only the connector calls the proxy.
        sandbox_process& monitor =
            m_ws.sandbox().start(m_ws.as_account(admin, {"/usr/bin/dbus-monitor", "--session", "type='method_call'"}));
        std::this_thread::sleep_for(500ms);
        sandbox_process& face = start_ready({"--single"});
        c.stop(face);
        EXPECT_EQ(face.wait(15000), 0) << c.what << face.err();
        EXPECT_TRUE(m_ws.proxy_gone(admin, proxy)) << c.what;
        // The monitor may still be reading what the bus routed.
        wait_until([&] { return monitor.out().find("member=Close") != std::string::npos; }, 10s);
        monitor.signal(SIGTERM);
        monitor.wait();
        const std::string monitored = monitor.out();
        EXPECT_EQ(proxy_calls(monitored),
                  (strings{"Start", "GetType", "UpdateConnectorState", "UpdateConnectorState", "Close"}))
            << c.what;
        // The second announcement carries the port -1.
        const auto last = monitored.rfind("member=UpdateConnectorState");
        ASSERT_NE(last, std::string::npos) << c.what;
        EXPECT_THAT(monitored.substr(last), HasSubstr("ff ff ff ff")) << c.what;
    }
}

TEST_F(Nrvface, NrvcloseReachesTheConnectorThroughTheProxy)
{
    open_admin();
    sandbox_process& face = start_ready({"--single"});
    const tool_run status = m_ws.run_tool(m_ws.admin(), {nrvtest::tool_program("nrvstatus"), "--check-web"});
    EXPECT_THAT(status.transcript, HasSubstr("nrvface listening on 127.0.0.1 port " + std::to_string(m_port)));
    const tool_run close = m_ws.run_tool(m_ws.admin(), {nrvtest::tool_program("nrvclose")});
    EXPECT_EQ(close.status, 0) << close.transcript;
    EXPECT_EQ(face.wait(15000), 0) << face.err();
}

TEST_F(Nrvface, PanelGetsTheConnectorsAddressOnceAndOutlivesIt)
{
    open_admin();
    // Stale values of the connector's names in its own environment.
    sandbox_process& face = start_ready({}, {"NRV_FACE_URL=http://stale", "NRV_FACE_PORT=:1", "KEPT=yes"});
    ASSERT_TRUE(wait_until([] { return fs::exists(std::string(panel_dir) + "/pid"); }, 10s));
    EXPECT_EQ(read_file(std::string(panel_dir) + "/argc"), "0\n");
    EXPECT_EQ(read_file(std::string(panel_dir) + "/stdout"), "/dev/null\n");
    const std::string env = read_file(std::string(panel_dir) + "/env");
    std::map<std::string, strings> entries;
    std::istringstream lines(env);
    for (std::string line; std::getline(lines, line);)
        entries[line.substr(0, line.find('='))].push_back(line.substr(line.find('=') + 1));
    const std::map<std::string, std::string> want = {
        {"NRV_WEB_ROOT", web_root},
        {"NRV_WEBSERVER_PORT", ":8080"},
        {"NRV_FACE_URL", "http://127.0.0.1"},
        {"NRV_FACE_PORT", ":" + std::to_string(m_port)},
        {"KEPT", "yes"},
    };
    for (const auto& [name, value] : want)
        EXPECT_EQ(entries[name], strings{value}) << name;
    // Started by hand, the connector does not claim the panel was spawned
    // by the system.
    EXPECT_FALSE(entries.contains("SPAWNED_FROM_PROCESS"));

    EXPECT_THAT(curl("/close"), HasSubstr(close_success));
    EXPECT_EQ(face.wait(15000), 0);
    const pid_t panel = std::stoi(read_file(std::string(panel_dir) + "/pid"));
    EXPECT_EQ(::kill(panel, 0), 0) << "the panel ended with the connector";
}

// GLib numbers its spawn failures its own way: the reason printed must be
// the one a person looks for, and the connector serves on without its panel.
TEST_F(Nrvface, APanelThatCannotStartIsReportedWithItsReason)
{
    const struct {
        const char* what;
        fs::perms mode;
        std::string err;
    } cases[] = {
        {"missing", fs::perms::none, "Spawn error: No such file or directory\n"},
        {"not executable", fs::perms(0644), "Spawn error: Permission denied\n"},
    };
    for (const auto& c : cases) {
        // The connector's end closes the session it served.
        open_admin();
        fs::remove("/usr/bin/nrvuibs");
        if (c.mode != fs::perms::none) {
            std::ofstream("/usr/bin/nrvuibs") << panel_standin;
            fs::permissions("/usr/bin/nrvuibs", c.mode);
        }
        sandbox_process& face = start_ready({});
        EXPECT_EQ(face.err(), c.err) << c.what;
        EXPECT_THAT(curl("/close"), HasSubstr(close_success)) << c.what;
        EXPECT_EQ(face.wait(15000), 0) << c.what;
        EXPECT_FALSE(fs::exists(std::string(panel_dir) + "/pid")) << c.what;
    }
}

// With --single no panel is started. The connector itself is not dumpable:
// the passwords of the containers it makes pass through its memory.
TEST_F(Nrvface, SingleStartsNoPanel)
{
    open_admin();
    sandbox_process& face = start_ready({"--single"});
    EXPECT_EQ(std::string(nrvtest::to_string(nrvtest::dumpable(face.pid()))), "not dumpable");
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(std::string(panel_dir) + "/argc"));
    EXPECT_THAT(curl("/close"), HasSubstr(close_success));
    EXPECT_EQ(face.wait(15000), 0);
}

TEST_F(Nrvface, StartedByNrvopenItIsQuietAndClosedWithTheSession)
{
    fs::copy_file(nrvtest::tool_program("nrvface"), "/usr/bin/nrvface", fs::copy_options::overwrite_existing);
    fs::permissions("/usr/bin/nrvface", fs::perms(0755));
    const account admin = m_ws.admin();
    // Without a terminal; how the connector outlives the opener's terminal
    // is the next test's.
    sandbox_process& opener = m_ws.run_open(admin, {"-w", "-p", m_ws.admin_password()});
    ASSERT_EQ(opener.wait(60000), 0) << opener.err();
    sandbox_process& proxy = m_ws.proxy_of(admin);
    ASSERT_TRUE(wait_until([&] { return curl("/").rfind("HTTP/1.1 200 OK\r\n", 0) == 0; }, 30s));
    ASSERT_TRUE(wait_until([] { return fs::exists(std::string(panel_dir) + "/pid"); }, 10s));
    // The panel has the environment nrvopen gave the connector.
    const std::string env = read_file(std::string(panel_dir) + "/env");
    EXPECT_THAT(env, HasSubstr("SPAWNED_FROM_PROCESS=YES\n"));
    EXPECT_THAT(env, HasSubstr("NRV_FACE_PORT=:" + std::to_string(m_port) + "\n"));

    const tool_run close = m_ws.run_tool(admin, {nrvtest::tool_program("nrvclose")});
    EXPECT_EQ(close.status, 0) << close.transcript;
    EXPECT_TRUE(m_ws.proxy_gone(admin, proxy));
    EXPECT_TRUE(wait_until([&] { return curl("/").empty(); }, 15s)) << "the connector still answers";
}

// The opener starts the connector while it still holds its terminal; a
// shell leads the terminal's session, as in a terminal window, and the
// terminal then goes away (its shell ended, the terminal closed), while the
// connector starts and once it serves: the kernel sends the hang-up to the
// terminal's foreground processes. Reaching the connector, it would end it
// at start-up, or end the whole session it serves. The opener is run by a
// second shell that outlives the hang-up (a handler of its own, which its
// children do not inherit): the proxy ends with the process that ran the
// opener, by design, and that is not what is tested here.
TEST_F(Nrvface, StartedByNrvopenItOutlivesTheOpenersTerminal)
{
    fs::copy_file(nrvtest::tool_program("nrvface"), "/usr/bin/nrvface", fs::copy_options::overwrite_existing);
    fs::permissions("/usr/bin/nrvface", fs::perms(0755));
    const account admin = m_ws.admin();
    const std::string opener = m_ws.sandbox().install_program(nrvtest::nrvopen_program());
    const auto serving = [this] { return curl("/").rfind("HTTP/1.1 200 OK\r\n", 0) == 0; };
    // The system Close of the administrator's proxies so far.
    const auto closes = [this, &admin](int wait_ms) {
        const strings calls = m_ws.proxy_calls(admin, wait_ms);
        return std::count(calls.begin(), calls.end(), "ru.corvane.system.session.Close");
    };
    const std::string runner =
        "trap : HUP; \"$0\" -w; echo \"opened $? by $$.\"; i=0; while [ $i -lt 300 ]; do sleep 1; i=$((i+1)); done";
    for (const bool serves_first : {false, true}) {
        const char* what = serves_first ? "once it serves" : "while it starts";
        auto terminal = std::make_unique<nrvtest::terminal_program>(
            m_ws.as_account(admin, {"/bin/sh", "-c", "/bin/sh -c \"$1\" \"$0\"", opener, runner}));
        ASSERT_TRUE(terminal->expect("Enter password: ")) << terminal->shown();
        terminal->send(m_ws.admin_password() + "\n");
        ASSERT_TRUE(terminal->expect("opened 0 by ", 60000)) << what << terminal->shown();
        ASSERT_TRUE(terminal->expect("."));
        const std::string& shown = terminal->shown();
        const pid_t runner_pid = std::atoi(shown.c_str() + shown.rfind("opened 0 by ") + 12);
        ASSERT_GT(runner_pid, 0) << shown;
        sandbox_process& proxy = m_ws.proxy_of(admin);
        if (serves_first) {
            ASSERT_TRUE(wait_until(serving, 30s)) << what;
        }
        const auto closed_before = closes(0);
        terminal.reset();

        EXPECT_TRUE(wait_until(serving, 30s)) << what;
        // Longer than the proxy's watch of the process that ran the opener.
        EXPECT_EQ(closes(2500), closed_before) << what << ": the session was closed";
        EXPECT_TRUE(serving()) << what << ": the connector ended with the terminal";
        EXPECT_TRUE(proxy.running()) << what;

        const tool_run close = m_ws.run_tool(admin, {nrvtest::tool_program("nrvclose")});
        EXPECT_EQ(close.status, 0) << what << close.transcript;
        EXPECT_TRUE(m_ws.proxy_gone(admin, proxy)) << what;
        EXPECT_TRUE(wait_until([&] { return curl("/").empty(); }, 15s)) << what << ": the connector still answers";
        ::kill(runner_pid, SIGKILL);
    }
}

TEST_F(Nrvface, RawConnectionsTable)
{
    open_admin();
    sandbox_process& face = start_ready({"--single"});
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string refused = "HTTP/1.1 400 Bad Request\r\n";
    // The body of a real POST endpoint: the container it makes in the
    // administrator's directory shows that the handler read all of it.
    const account admin = m_ws.admin();
    ASSERT_EQ(::chown(container_dir, admin.uid, admin.gid), 0);
    const std::string key_body = R"({"password":"split password","filename":"split"})";
    const struct {
        const char* what;
        strings segments;
        std::string reply_start;
        std::string reply_holds;
    } cases[] = {
        // The first segment alone would be a one-word request line.
        {"request line in two segments", {"GET", " / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, ok, ""},
        // Answered as one request: the head alone would be a POST without
        // its body (258).
        {"head and body 50 ms apart",
         {"POST /make_key HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(key_body.size()) +
              "\r\n\r\n",
          key_body},
         ok,
         close_success},
        {"more than 4096 bytes",
         {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 6000\r\n\r\n" + std::string(6000, 'x')},
         ok,
         ""},
        {"foreign Origin",
         {"GET /close HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n"},
         refused,
         ""},
        {"HTTP/1.1 without Host", {"GET /close HTTP/1.1\r\n\r\n"}, refused, ""},
        {"HTTP/1.0 without Host", {"GET / HTTP/1.0\r\n\r\n"}, ok, ""},
        {"foreign Host",
         {"GET /close HTTP/1.1\r\nHost: evil.example:" + std::to_string(m_port) + "\r\n\r\n"},
         refused,
         ""},
        {"panel's own Origin", {"GET / HTTP/1.1\r\nOrigin: http://127.0.0.1:8080\r\nHost: localhost\r\n\r\n"}, ok, ""},
    };
    for (const auto& c : cases) {
        const std::string reply = raw(c.segments);
        EXPECT_THAT(reply, StartsWith(c.reply_start)) << c.what;
        EXPECT_THAT(reply, HasSubstr(c.reply_holds)) << c.what;
    }
    const std::string made = std::string(container_dir) + "/split.cc";
    EXPECT_TRUE(fs::is_regular_file(made));
    EXPECT_GT(fs::exists(made) ? fs::file_size(made) : 0, 0u);
    // A peer that leaves at once costs nothing.
    EXPECT_EQ(raw({"<close>"}, 0), "<closed>");
    // Idle peers neither block a request nor stay past the read deadline.
    const std::string idle = raw({"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, 0, 100);
    EXPECT_THAT(idle, StartsWith(ok));
    EXPECT_THAT(idle, testing::EndsWith("idle closed: 100"));
    // Another account of the machine gets nothing at all.
    const account stranger = m_ws.sandbox().add_account("stranger");
    EXPECT_EQ(raw({"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, 0, 0, &stranger), "<none>");
    // The refused "/close" did not stop it.
    EXPECT_TRUE(face.running());
    // Listening on the configured address only.
    sandbox_process& ss = m_ws.sandbox().start({"/usr/bin/ss", "-ltnH", "sport = :" + std::to_string(m_port)});
    ss.wait();
    const std::string listening = ss.out();
    EXPECT_THAT(listening, HasSubstr("127.0.0.1:" + std::to_string(m_port)));
    EXPECT_EQ(std::count(listening.begin(), listening.end(), '\n'), 1) << listening;
    EXPECT_THAT(curl("/close"), HasSubstr(close_success));
    EXPECT_EQ(face.wait(15000), 0);
}

// The administrator's own browser visits a page of another local origin
// whose script tries the connector: text/plain JSON posts, which need no
// preflight, and images of "/close", one of them without a Referer.
TEST_F(Nrvface, AForeignPageInTheAdministratorsBrowserGetsNothingDone)
{
    const account admin = m_ws.admin();
    open_admin();
    sandbox_process& face = start_ready({"--single"});
    const std::string face_url = "http://127.0.0.1:" + std::to_string(m_port);
    const std::string page_dir = "/run/nrvtest/attacker";
    const std::string home = "/run/nrvtest/browser";
    fs::create_directories(page_dir);
    fs::create_directories(home);
    fs::permissions(home, fs::perms::all);
    std::ofstream(page_dir + "/index.html")
        << "<html><body><script>\n"
           "const post = (path, body) => fetch('"
        << face_url
        << "' + path, {method: 'POST', mode: 'no-cors', headers: "
           "{'Content-Type': 'text/plain'}, body}).catch(() => {});\n"
           "post('/make_user', '{\"username\":\"mallory\",\"filename\":\"m.cc\"}');\n"
           "post('/remove_user', '{\"username\":\"nadmin\"}');\n"
           "</script>\n<img src='"
        << face_url << "/close'>\n<img referrerpolicy='no-referrer' src='" << face_url
        << "/close?again'>\n</body></html>\n";
    const int page_port = nrvtest::free_port();
    sandbox_process& pages =
        m_ws.sandbox().start(m_ws.as_account(admin, {"/usr/bin/python3", "-m", "http.server", std::to_string(page_port),
                                                     "--bind", "127.0.0.1", "--directory", page_dir}));
    const std::string page_url = "http://127.0.0.1:" + std::to_string(page_port) + "/index.html";
    ASSERT_TRUE(wait_until([&] { return !run_as(admin, {"/usr/bin/curl", "-s", page_url}).empty(); }, 15s));

    const std::string dom = run_as(admin,
                                   {"/usr/bin/chromium-headless-shell", "--no-sandbox", "--disable-gpu",
                                    "--user-data-dir=" + home + "/data", "--timeout=5000", "--dump-dom", page_url},
                                   60000, {"HOME=" + home});
    EXPECT_THAT(dom, HasSubstr("/close?again")) << "the browser did not load the page";
    pages.signal(SIGTERM);

    EXPECT_TRUE(face.running()) << "a foreign page stopped the connector";
    EXPECT_THAT(curl("/"), StartsWith("HTTP/1.1 200 OK\r\n"));
    const strings calls = m_ws.proxy_calls(admin);
    EXPECT_FALSE(nrvtest::has_member(calls, "Add")) << testing::PrintToString(calls);
    EXPECT_FALSE(nrvtest::has_member(calls, "Remove")) << testing::PrintToString(calls);
    EXPECT_FALSE(nrvtest::has_member(calls, "Close")) << testing::PrintToString(calls);
    EXPECT_THAT(curl("/close"), HasSubstr(close_success));
    EXPECT_EQ(face.wait(15000), 0);
}

}  // namespace
