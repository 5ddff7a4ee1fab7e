// nrvmount in the whole system: the daemon on a private system bus, a
// workstation that nrvinit prepared, and each account's desktop with a real
// nrvopen serving its session bus. The tool runs as the account on a
// terminal of its own, as a person runs it; what it asked of the proxy and
// which signals it emitted is read off the account's session bus.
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

class Nrvmount : public testing::Test {
protected:
    void TearDown() override
    {
        for (const auto& entry : m_ws.journal().entries())
            for (const std::string& password : m_passwords)
                EXPECT_EQ(entry.message().find(password), std::string::npos) << entry.message();
    }

    account user(const std::string& login = "alice")
    {
        const std::string password = login + " secret";
        m_passwords.push_back(password);
        return m_ws.add_user(login, password);
    }

    // The account's proxy, opened with the password typed as the user does;
    // its session bus recorded from then on.
    sandbox_process& open(const account& who)
    {
        const std::string password = who.uid == m_ws.admin().uid ? m_ws.admin_password() : who.login + " secret";
        std::string shown;
        EXPECT_EQ(m_ws.open_with_password(who, password, {}, &shown), 0) << shown;
        sandbox_process& proxy = m_ws.proxy_of(who);
        m_ws.watch_session(who);
        return proxy;
    }

    tool_run mount(const account& who, const strings& args, nrvtest::program_build build = nrvtest::program_build::test)
    {
        strings argv{nrvtest::tool_program("nrvmount", build)};
        argv.insert(argv.end(), args.begin(), args.end());
        return m_ws.run_tool(who, argv);
    }

    nrvtest::workstation m_ws;
    strings m_passwords;
};

TEST_F(Nrvmount, WithoutProxyTheSessionIsNotOpen)
{
    // An account with a desktop but no opener; the product build too.
    const account bob = m_ws.sandbox().add_account("bob");
    for (const auto build : {nrvtest::program_build::test, nrvtest::program_build::product})
        for (const strings& args : {strings{}, strings{"-u"}, strings{"-u", "-f"}}) {
            const tool_run run = mount(bob, args, build);
            const std::string label = testing::PrintToString(args);
            EXPECT_EQ(run.status, 2) << label << run.transcript;
            EXPECT_EQ(run.out, "") << label;
            EXPECT_EQ(run.err, "Error: Session isn't open\n") << label;
        }
}

TEST_F(Nrvmount, CommandLineMistakesSendNothing)
{
    const account alice = user();
    sandbox_process& proxy = open(alice);
    const struct {
        strings args;
        int status;
        std::string err_end;
    } cases[] = {
        {{"--unmont"}, 1, ": unrecognized option '--unmont'\n"},
        {{"-u", "disk"}, 1, "Invalid option: disk\n"},
        {{"-v", "--unmont"}, 0, ""},
    };
    for (const auto& c : cases) {
        const tool_run run = mount(alice, c.args);
        const std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(run.status, c.status) << label << run.transcript;
        if (c.status == 0) {
            // The version; the unknown option after it is never looked at.
            EXPECT_THAT(run.out, HasSubstr(": Build info\n")) << label;
            EXPECT_EQ(run.err, "") << label;
        } else {
            EXPECT_THAT(run.out, StartsWith("Usage: ")) << label;
            EXPECT_THAT(run.out, HasSubstr("\t-f                 Force unmount.\n")) << label;
            EXPECT_THAT(run.err, testing::EndsWith(c.err_end)) << label;
        }
    }
    EXPECT_EQ(m_ws.session_traffic(alice, 300), strings{});
    EXPECT_TRUE(proxy.running());
}

// The tool holds its secure session's keys: it is not dumpable, so it
// leaves no core file and no other process of the account may read its
// memory.
TEST_F(Nrvmount, ItIsNotDumpable)
{
    const account alice = user();
    open(alice);
    const nrvtest::probed_run run = m_ws.dumpable_at_start(alice, {nrvtest::tool_program("nrvmount")});
    EXPECT_EQ(std::string(nrvtest::to_string(run.state)), "not dumpable");
    EXPECT_EQ(run.status, 4) << run.shown;
}

TEST_F(Nrvmount, InTheAdministratorsSessionAccessIsDenied)
{
    sandbox_process& proxy = open(m_ws.admin());
    const tool_run run = mount(m_ws.admin(), {});
    EXPECT_EQ(run.status, 3) << run.transcript;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: Access denied\n");
    // No disk request; the session is still stopped.
    EXPECT_EQ(members(m_ws.session_traffic(m_ws.admin(), 300)), (strings{"Start", "GetType", "Stop"}));
    EXPECT_TRUE(proxy.running());
}

TEST_F(Nrvmount, WithoutADiskTheDaemonsRefusalIsShown)
{
    const account alice = user();
    sandbox_process& proxy = open(alice);
    const tool_run run = mount(alice, {});
    EXPECT_EQ(run.status, 4) << run.transcript;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Service error: Disk not created\n");
    // GetReady refused: no Mount, and nobody is told of a change.
    EXPECT_EQ(members(m_ws.session_traffic(alice, 300)), (strings{"Start", "GetType", "GetReady", "Stop"}));
    EXPECT_TRUE(proxy.running());
}

}  // namespace
