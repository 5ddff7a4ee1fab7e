// nrvmkdisk in the whole system, without the disk driver: what it settles
// on this machine before it asks anything of anyone (the image directory
// and the room on its file system, a taken or bad name), the missing proxy,
// and a Create that the daemon refuses, as the administrator meets them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/proxy_session.h"

#include "support/workstation.h"
#include "testsupport/dumpable.h"
#include "testsupport/held_process.h"

namespace {

using nrvtest::has_member;
using nrvtest::held_process;
using nrvtest::tool_run;
using testing::IsEmpty;

// Standard output with the spinner's steps taken out.
std::string without_spinner(std::string text)
{
    for (const char* step : {" -\r", " \\\r", " |\r", " /\r"})
        for (std::size_t at; (at = text.find(step)) != std::string::npos;)
            text.erase(at, 3);
    return text;
}

const std::string bad_name = "Error: Filepath is specified incorrectly or the parent directory doesn't exist\n";
const std::string no_room = "Error: Not enough space to create a virtual disk\n";

class Nrvmkdisk : public testing::Test {
protected:
    void SetUp() override
    {
        m_ws.sandbox().add_account("bob");
        m_ws.watch_session(m_ws.admin());
    }

    static std::vector<std::string> command(const std::string& name, const std::string& size)
    {
        return {nrvtest::tool_program("nrvmkdisk"), "-u", "bob", "-n", name, "-t", "ext4", "-s", size};
    }

    // The tool as the administrator at a terminal of the desktop, every
    // choice given on the command line.
    tool_run tool(const std::string& name, const std::string& size, const nrvtest::tool_options& options = {})
    {
        tool_run r = m_ws.run_tool(m_ws.admin(), command(name, size), {}, options);
        r.out = without_spinner(r.out);
        return r;
    }

    nrvtest::workstation m_ws;
};

TEST_F(Nrvmkdisk, LocalChecksComeBeforeAnyBusTraffic)
{
    // The fresh machine has no "/var/nrvvd".
    tool_run r = tool("bob.vd", "1M");
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: The directory where the disk will be placed doesn't exist\n");

    // A file system of 100 MiB, empty (the taken name is an empty file,
    // which holds no block): a tenth stays reserved, so 90 MiB is the
    // largest disk it admits.
    ASSERT_EQ(::mkdir("/var/nrvvd", 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", "/var/nrvvd", "tmpfs", 0, "size=100m,mode=0755"), 0) << std::strerror(errno);
    std::ofstream("/var/nrvvd/taken.vd").flush();
    struct {
        std::string name;
        std::string size;
        int status;
        std::string err;
    } cases[] = {
        {"bob.vd", "91M", 7, no_room},
        {"bob.vd", "1G", 7, no_room},
        {"taken.vd", "1M", 9, "Error: There is already a file with the same name in the directory\n"},
        {"../../etc/bob", "1M", 5, bad_name},
        {"a/b.vd", "1M", 5, bad_name},
        {"..", "1M", 5, bad_name},
        {"", "1M", 5, bad_name},
        {"bob\n.vd", "1M", 5, bad_name},
        {std::string(251, 'x'), "1M", 5, bad_name},
        // The daemon's own names in the image directory begin with ".".
        {".bob.vd", "1M", 5, bad_name},
        {".nrvctld-create-0d8a3f4e-5b1c-4e2a-9f7d-2c6b8e1a4f3d", "1M", 5, bad_name},
    };
    for (const auto& c : cases) {
        r = tool(c.name, c.size);
        EXPECT_EQ(r.status, c.status) << c.name << " " << c.size;
        EXPECT_EQ(r.out, "") << c.name << " " << c.size;
        EXPECT_EQ(r.err, c.err) << c.name << " " << c.size;
    }
    EXPECT_THAT(m_ws.session_traffic(m_ws.admin(), 200), IsEmpty()) << "a refused run reached the session bus";
    EXPECT_TRUE(std::ifstream("/var/nrvvd/taken.vd").good());

    // The largest admitted size, and a name of 250 bytes, pass every local
    // check: only then does the tool connect (Hello, its client name) and
    // send the proxy's Start, which nobody serves.
    for (const std::string& name : {std::string("bob.vd"), std::string(250, 'x')}) {
        r = tool(name, "90M");
        EXPECT_EQ(r.status, 10) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, "Error: Session isn't open\n") << name;
    }
    const std::vector<std::string> sent = m_ws.session_traffic(m_ws.admin(), 200);
    const std::vector<std::string> one_run{"org.freedesktop.DBus.Hello", "org.freedesktop.DBus.RequestName",
                                           "ru.corvane.session.session.Start"};
    std::vector<std::string> two_runs = one_run;
    two_runs.insert(two_runs.end(), one_run.begin(), one_run.end());
    EXPECT_EQ(sent, two_runs);
}

// A type with a mkfs in "/sbin" that the system does not offer (one of a
// file system that is not known to keep Unix owners, a stand-in here) is
// refused before any bus is used, as the daemon would refuse it.
TEST_F(Nrvmkdisk, ATypeNotOfferedIsRefusedBeforeAnyBusTraffic)
{
    for (const char* type : {"xyz", "ntfs", "vfat"}) {
        const std::string program = std::string("/sbin/mkfs.") + type;
        std::ofstream(program) << "#!/bin/sh\nexit 0\n";
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0) << std::strerror(errno);
    }
    ASSERT_EQ(::mkdir("/var/nrvvd", 0755), 0) << std::strerror(errno);
    for (const char* type : {"xyz", "ntfs", "vfat"}) {
        tool_run r = m_ws.run_tool(
            m_ws.admin(), {nrvtest::tool_program("nrvmkdisk"), "-u", "bob", "-n", "bob.vd", "-t", type, "-s", "1M"});
        EXPECT_EQ(r.status, 1) << type;
        EXPECT_EQ(r.out, std::string("Option error: Filesystem isn't supported: ") + type + "\n");
        EXPECT_EQ(r.err, "") << type;
    }
    EXPECT_THAT(m_ws.session_traffic(m_ws.admin(), 200), IsEmpty()) << "a refused run reached the session bus";
    EXPECT_FALSE(std::ifstream("/var/nrvvd/bob.vd").good());
}

TEST_F(Nrvmkdisk, TheDaemonsRefusalIsAServiceError)
{
    ASSERT_EQ(::mkdir("/var/nrvvd", 0755), 0) << std::strerror(errno);
    std::string shown;
    ASSERT_EQ(m_ws.open_with_password(m_ws.admin(), m_ws.admin_password(), {}, &shown), 0) << shown;
    nrvtest::sandbox_process& proxy = m_ws.proxy_of(m_ws.admin());
    m_ws.session_traffic(m_ws.admin(), 200);

    // The daemon refuses (without the disk driver here, or else since bob
    // is no user of the system): one line, the code's text and the
    // daemon's own message.
    const tool_run r = tool("bob.vd", "1M");
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, testing::MatchesRegex("Service error: [^\n]+\n")) << r.err;
    EXPECT_FALSE(std::ifstream("/var/nrvvd/bob.vd").good());

    // Start, Create, Stop through the proxy, which still serves.
    const std::vector<std::string> sent = m_ws.session_traffic(m_ws.admin(), 500);
    EXPECT_TRUE(has_member(sent, "Create"));
    EXPECT_TRUE(has_member(sent, "Stop"));
    EXPECT_TRUE(proxy.running());
}

TEST_F(Nrvmkdisk, StartWaitsWhileTheProxyServesAnotherCreate)
{
    ASSERT_EQ(::mkdir("/var/nrvvd", 0755), 0) << std::strerror(errno);
    std::string shown;
    ASSERT_EQ(m_ws.open_with_password(m_ws.admin(), m_ws.admin_password(), {}, &shown), 0) << shown;

    // A daemon that does not answer holds the proxy inside the first run's
    // Create, as a slow format would: the proxy serves one request at a
    // time, so the second run's Start waits in its queue until the Create
    // is answered.
    held_process daemon(m_ws.daemon().pid());
    ASSERT_TRUE(daemon.holding());
    nrvtest::sandbox_process& first = m_ws.start_as(m_ws.admin(), command("first.vd", "1M"));
    bool forwarded = false;
    for (int i = 0; i < 200 && !forwarded; ++i)
        forwarded = has_member(m_ws.proxy_calls(m_ws.admin(), 100), "Create");
    ASSERT_TRUE(forwarded) << "the first Create never reached the daemon";

    // The daemon answers only after the default reply time-out of a client
    // has passed for the second run's Start.
    tool_run second;
    std::chrono::steady_clock::duration waited{};
    std::thread run_second([this, &second, &waited] {
        const auto sent = std::chrono::steady_clock::now();
        nrvtest::tool_options patient;
        patient.timeout_ms = 180000;
        second = tool("second.vd", "1M", patient);
        waited = std::chrono::steady_clock::now() - sent;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(proxy_session::reply_timeout_ms) + std::chrono::seconds(6));
    daemon.release();
    run_second.join();

    // Both runs end with the daemon's own refusal (no disk driver here):
    // the second one's Start was answered, late, and its Create sent.
    EXPECT_GE(waited, std::chrono::milliseconds(proxy_session::reply_timeout_ms)) << "the case showed nothing";
    EXPECT_EQ(second.status, 11) << second.transcript;
    EXPECT_THAT(second.err, testing::MatchesRegex("Service error: [^\n]+\n")) << second.err;
    EXPECT_EQ(first.wait(30000), 11) << first.err();
    EXPECT_THAT(first.err(), testing::MatchesRegex("Service error: [^\n]+\n")) << first.err();
    const std::vector<std::string> traffic = m_ws.session_traffic(m_ws.admin(), 500);
    EXPECT_EQ(std::count(traffic.begin(), traffic.end(), "ru.corvane.session.disk.admin.Create"), 2);
}

}  // namespace

// The tool will hold the administrator's session keys: from its start it
// is not dumpable, so it leaves no core file and no other process of the
// administrator may read its memory. Looked at while it asks.
TEST_F(Nrvmkdisk, ItIsNotDumpable)
{
    const std::string program = m_ws.sandbox().install_program(nrvtest::tool_program("nrvmkdisk"));
    nrvtest::terminal_program tool(m_ws.as_account(m_ws.admin(), {program, "-u", "bob", "-n", "disk"}));
    ASSERT_TRUE(tool.expect("Filesystem will be set by default: ext4? [y|N]: ")) << tool.shown();
    EXPECT_EQ(std::string(nrvtest::to_string(nrvtest::dumpable(tool.pid()))), "not dumpable");
    tool.send("n");
    EXPECT_EQ(tool.wait(), 0) << tool.shown();
    EXPECT_THAT(m_ws.session_traffic(m_ws.admin()), IsEmpty());
}

// A signal at a question gives the terminal its modes back (the key is read
// without canonical input) before the tool ends of it, as the signal ends
// it: no "Aborted.", no request to the proxy.
TEST_F(Nrvmkdisk, SignalAtAQuestionGivesTheTerminalBack)
{
    const std::string program = m_ws.sandbox().install_program(nrvtest::tool_program("nrvmkdisk"));
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        const std::string what = strsignal(signal);
        nrvtest::terminal_program tool(m_ws.as_account(m_ws.admin(), {program, "-u", "bob", "-n", "disk"}));
        const nrvtest::interrupted_question asked =
            nrvtest::interrupt_question(tool, "Filesystem will be set by default: ext4? [y|N]: ", signal);
        nrvtest::expect_ended_by_signal(asked, tool, signal, what);
    }
    EXPECT_THAT(m_ws.session_traffic(m_ws.admin()), IsEmpty());
}
