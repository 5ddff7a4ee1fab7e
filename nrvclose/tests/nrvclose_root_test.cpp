// nrvclose in the whole system: the daemon on a private system bus, a
// workstation that nrvinit prepared, and each account's desktop with a real
// nrvopen serving its session bus. The tool runs as the account on a
// terminal of its own; what it asked of the proxy and which signals it
// emitted is read off the account's session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/workstation.h"

using nrvtest::account;
using nrvtest::sandbox_process;
using nrvtest::tool_run;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

using strings = std::vector<std::string>;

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

class Nrvclose : public testing::Test {
protected:
    void TearDown() override
    {
        for (const auto& entry : m_ws.journal().entries())
            EXPECT_EQ(entry.message().find(m_password), std::string::npos) << entry.message();
    }

    // alice's proxy, opened with her password typed; her session bus
    // recorded from then on.
    sandbox_process& open_alice()
    {
        m_alice = m_ws.add_user("alice", m_password);
        std::string shown;
        EXPECT_EQ(m_ws.open_with_password(m_alice, m_password, {}, &shown), 0) << shown;
        sandbox_process& proxy = m_ws.proxy_of(m_alice);
        m_ws.watch_session(m_alice);
        return proxy;
    }

    tool_run close(const account& who, const strings& args, nrvtest::program_build build = nrvtest::program_build::test)
    {
        strings argv{nrvtest::tool_program("nrvclose", build)};
        argv.insert(argv.end(), args.begin(), args.end());
        return m_ws.run_tool(who, argv);
    }

    nrvtest::workstation m_ws;
    const std::string m_password = "alice secret";
    account m_alice;
};

TEST_F(Nrvclose, WithoutProxyTheSessionIsNotOpen)
{
    const account bob = m_ws.sandbox().add_account("bob");
    for (const auto build : {nrvtest::program_build::test, nrvtest::program_build::product}) {
        const tool_run run = close(bob, {}, build);
        EXPECT_EQ(run.status, 2) << run.transcript;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "Error: Session isn't open\n");
    }
}

TEST_F(Nrvclose, EndsTheWholeSessionAndAnnouncesIt)
{
    sandbox_process& proxy = open_alice();
    const tool_run run = close(m_alice, {}, nrvtest::program_build::product);
    EXPECT_EQ(run.status, 0) << run.transcript;
    EXPECT_EQ(run.out, "Success\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(m_ws.proxy_gone(m_alice, proxy));
    EXPECT_TRUE(m_ws.saw_system_close(m_alice));
    // No Stop: the proxy ends the whole session on Close. The signal goes
    // out once the proxy has accepted.
    EXPECT_EQ(members(m_ws.session_traffic(m_alice, 300)), (strings{"Start", "Close", "TerminateSession"}));
}

// The tool holds its secure session's keys: it is not dumpable, so it
// leaves no core file and no other process of the account may read its
// memory.
TEST_F(Nrvclose, ItIsNotDumpable)
{
    sandbox_process& proxy = open_alice();
    const nrvtest::probed_run run = m_ws.dumpable_at_start(m_alice, {nrvtest::tool_program("nrvclose")});
    EXPECT_EQ(std::string(nrvtest::to_string(run.state)), "not dumpable");
    EXPECT_EQ(run.status, 0) << run.shown;
    EXPECT_TRUE(m_ws.proxy_gone(m_alice, proxy));
}

TEST_F(Nrvclose, CommandLineMistakesLeaveTheSessionOpen)
{
    sandbox_process& proxy = open_alice();
    const struct {
        strings args;
        int status;
        std::string err_end;
    } cases[] = {
        {{"--now"}, 1, ": unrecognized option '--now'\n"},
        {{"now"}, 1, "Invalid option: now\n"},
        {{"-v", "--now"}, 0, ""},
    };
    for (const auto& c : cases) {
        const tool_run run = close(m_alice, c.args);
        const std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(run.status, c.status) << label << run.transcript;
        if (c.status == 0) {
            EXPECT_THAT(run.out, HasSubstr(": Build info\n")) << label;
            EXPECT_EQ(run.err, "") << label;
        } else {
            EXPECT_THAT(run.out, StartsWith("Usage: ")) << label;
            EXPECT_THAT(run.out, HasSubstr("\t-h,  --help         Help.\n")) << label;
            EXPECT_THAT(run.err, testing::EndsWith(c.err_end)) << label;
        }
    }
    EXPECT_EQ(m_ws.session_traffic(m_alice, 300), strings{});
    EXPECT_TRUE(proxy.running());
}

}  // namespace
