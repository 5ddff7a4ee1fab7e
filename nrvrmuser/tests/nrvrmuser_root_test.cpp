// nrvrmuser in the whole system: the daemon on a private system bus, a
// workstation that nrvinit prepared, and the administrator's desktop with a
// real nrvopen serving its session bus. The tool runs as the administrator
// on a terminal of its own, answered once each prompt has appeared; what it
// asked of the proxy is read off the session bus, and whether a user is
// still registered is asked of the daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "session/system_iface.h"
#include "support/workstation.h"
#include "testsupport/dumpable.h"

using nrvtest::account;
using nrvtest::sandbox_process;
using nrvtest::step;
using nrvtest::tool_run;

namespace {

using strings = std::vector<std::string>;
constexpr unsigned registered = 1;
constexpr unsigned not_registered = 2;

// The system's own members in a session-bus record (the tools' requests to
// the proxy, their signals), without their interfaces: the bus's own
// traffic and the desktop's are left out.
strings members(const strings& record)
{
    strings out;
    for (const std::string& m : record)
        if (m.rfind("ru.corvane.", 0) == 0)
            out.push_back(m.substr(m.rfind('.') + 1));
    return out;
}

class Nrvrmuser : public testing::Test {
protected:
    void TearDown() override
    {
        for (const auto& entry : m_ws.journal().entries())
            for (const std::string& password : m_passwords)
                EXPECT_EQ(entry.message().find(password), std::string::npos) << entry.message();
    }

    account user(const std::string& login)
    {
        const std::string password = login + " secret";
        m_passwords.push_back(password);
        return m_ws.add_user(login, password);
    }

    // The administrator's proxy, opened with the password typed; the
    // session bus recorded from then on.
    sandbox_process& open_admin()
    {
        m_passwords.push_back(m_ws.admin_password());
        std::string shown;
        EXPECT_EQ(m_ws.open_with_password(m_ws.admin(), m_ws.admin_password(), {}, &shown), 0) << shown;
        sandbox_process& proxy = m_ws.proxy_of(m_ws.admin());
        m_ws.watch_session(m_ws.admin());
        return proxy;
    }

    tool_run remove(const strings& args, const std::vector<step>& script = {}, const strings& env = {},
                    nrvtest::program_build build = nrvtest::program_build::test)
    {
        strings argv{nrvtest::tool_program("nrvrmuser", build)};
        argv.insert(argv.end(), args.begin(), args.end());
        nrvtest::tool_options options;
        options.env = env;
        return m_ws.run_tool(m_ws.admin(), argv, script, options);
    }

    // The daemon's own answer (Identify), asked beside the proxy.
    unsigned identify(const std::string& login)
    {
        nrvtest::test_client client = m_ws.sandbox().start_client();
        EXPECT_TRUE(client.open().ok);
        const std::string name = login;
        return client.call(dbus_iface::system::auth::identify_user(), nrvtest::byte_vector(name.begin(), name.end()))
            .status;
    }

    // The administrator's session-bus traffic since the last look.
    strings fresh_traffic()
    {
        const strings all = members(m_ws.session_traffic(m_ws.admin(), 300));
        const strings out(all.begin() + static_cast<std::ptrdiff_t>(std::min(m_seen, all.size())), all.end());
        m_seen = all.size();
        return out;
    }

    nrvtest::workstation m_ws;
    strings m_passwords;
    std::size_t m_seen = 0;
};

TEST_F(Nrvrmuser, WithoutProxyNothingIsAsked)
{
    m_ws.sandbox().add_account("alice");
    for (const auto build : {nrvtest::program_build::test, nrvtest::program_build::product})
        for (const strings& args : {strings{"-u", "alice", "-y"}, strings{"--user=alice"}}) {
            const tool_run run = remove(args, {}, {}, build);
            const std::string label = testing::PrintToString(args);
            EXPECT_EQ(run.status, 4) << label << run.transcript;
            EXPECT_EQ(run.out, "") << label;
            EXPECT_EQ(run.err, "Error: Session isn't open\n") << label;
            EXPECT_EQ(run.terminal, "") << label;
        }
}

TEST_F(Nrvrmuser, NamesAreCheckedBeforeTheBus)
{
    m_ws.sandbox().add_account("alice");
    const struct {
        strings args;
        std::vector<step> script;
        int status;
        std::string err;
    } cases[] = {
        {{}, {{"Enter removed user's name: ", "\n"}}, 3, "Error: Username is empty\n"},
        {{}, {{"Enter removed user's name: ", "ghost\n"}}, 2, "Error: User not found\n"},
        // Given on the command line, even empty, the name is not asked.
        {{"--user="}, {}, 2, "Error: User not found\n"},
        {{"-u", "ghost", "-y"}, {}, 2, "Error: User not found\n"},
        {{"--bogus"}, {}, 1, ""},
    };
    for (const auto& c : cases) {
        const tool_run run = remove(c.args, c.script);
        const std::string label = testing::PrintToString(c.args);
        EXPECT_TRUE(run.script_done) << label << run.transcript;
        EXPECT_EQ(run.status, c.status) << label << run.transcript;
        EXPECT_EQ(run.err, c.err) << label;
        if (c.status == 1) {
            EXPECT_EQ(run.out, "Option error: Unknown option --bogus\n") << label;
        } else {
            EXPECT_EQ(run.out, "") << label;
        }
    }
}

TEST_F(Nrvrmuser, DeclinedQuestionKeepsTheUser)
{
    user("alice");
    sandbox_process& proxy = open_admin();
    const tool_run run = remove({"-u", "alice"}, {{"Delete user \"alice\"? [y|N]: ", "n"}});
    EXPECT_EQ(run.status, 0) << run.transcript;
    EXPECT_EQ(run.out, "Delete user \"alice\"? [y|N]: Aborted.\n");
    EXPECT_EQ(run.err, "");
    // No Remove, and the session still stopped.
    EXPECT_EQ(fresh_traffic(), (strings{"Start", "Stop"}));
    EXPECT_EQ(identify("alice"), registered);
    EXPECT_TRUE(proxy.running());
}

// A signal at the question gives the terminal its modes back (the key is
// read without canonical input) before the tool ends of it, as the signal
// ends it: no "Aborted.", no Remove, the user still registered.
TEST_F(Nrvrmuser, SignalAtTheQuestionGivesTheTerminalBack)
{
    user("alice");
    sandbox_process& proxy = open_admin();
    const std::string program = m_ws.sandbox().install_program(nrvtest::tool_program("nrvrmuser"));
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        const std::string what = strsignal(signal);
        nrvtest::terminal_program tool(m_ws.as_account(m_ws.admin(), {program, "-u", "alice"}));
        const nrvtest::interrupted_question asked =
            nrvtest::interrupt_question(tool, "Delete user \"alice\"? [y|N]: ", signal);
        nrvtest::expect_ended_by_signal(asked, tool, signal, what);
    }
    EXPECT_FALSE(nrvtest::has_member(m_ws.session_traffic(m_ws.admin()), "Remove"));
    EXPECT_EQ(identify("alice"), registered);
    EXPECT_TRUE(proxy.running());
}

// At its question the tool holds the administrator's session keys: it is
// not dumpable, so it leaves no core file and no other process of the
// administrator may read its memory.
TEST_F(Nrvrmuser, ItIsNotDumpableWhileItAsks)
{
    user("alice");
    open_admin();
    const std::string program = m_ws.sandbox().install_program(nrvtest::tool_program("nrvrmuser"));
    nrvtest::terminal_program tool(m_ws.as_account(m_ws.admin(), {program, "-u", "alice"}));
    ASSERT_TRUE(tool.expect("Delete user \"alice\"? [y|N]: ")) << tool.shown();
    EXPECT_EQ(std::string(nrvtest::to_string(nrvtest::dumpable(tool.pid()))), "not dumpable");
    tool.send("n");
    EXPECT_EQ(tool.wait(), 0) << tool.shown();
    EXPECT_EQ(identify("alice"), registered);
}

TEST_F(Nrvrmuser, YesRemovesTheUser)
{
    for (const char* login : {"alice", "bob", "carol"})
        user(login);
    sandbox_process& proxy = open_admin();
    const struct {
        const char* login;
        strings args;
        std::vector<step> script;
        std::string out;
    } cases[] = {
        {"alice", {"-u", "alice"}, {{"? [y|N]: ", "y"}}, "Delete user \"alice\"? [y|N]: Success\n"},
        // The Cyrillic key of a Russian keyboard's "yes".
        {"bob", {}, {{"name: ", "bob\n"}, {"? [y|N]: ", "\xd0\x94"}}, "Delete user \"bob\"? [y|N]: Success\n"},
        {"carol", {"-y", "-u", "carol"}, {}, "Success\n"},
    };
    for (const auto& c : cases) {
        const tool_run run = remove(c.args, c.script, {"LC_ALL=C.UTF-8"});
        EXPECT_EQ(run.status, 0) << c.login << run.transcript;
        EXPECT_EQ(run.out, c.out) << c.login;
        EXPECT_EQ(run.err, "") << c.login;
        EXPECT_EQ(fresh_traffic(), (strings{"Start", "Remove", "Stop"})) << c.login;
        EXPECT_EQ(identify(c.login), not_registered) << c.login;
    }
    EXPECT_TRUE(proxy.running());
}

}  // namespace
