// nrvstatus in the whole system, as the owner of a session proxy runs it:
// the administrator's and a user's views, the web connector's state, and
// no proxy at all. Dates are printed in UTC and matched as "%F %T".
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "support/workstation.h"

namespace {

using nrvtest::account;

const std::regex date_pattern(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
constexpr const char* date_mark = "YYYY-MM-DD hh:mm:ss";

// Each line with its line break.
std::string lines(const std::vector<std::string>& each)
{
    std::string out;
    for (const std::string& line : each)
        out += line + "\n";
    return out;
}

class Status : public testing::Test {
protected:
    void SetUp() override { m_started = std::time(nullptr); }

    account user(const std::string& login) { return m_ws.add_user(login, login + " secret"); }

    void open_session(const account& who, const std::string& password)
    {
        std::string shown;
        ASSERT_EQ(m_ws.open_with_password(who, password, {}, &shown), 0) << shown;
        m_ws.watch_session(who);
    }

    nrvtest::tool_run run(const account& who, const std::vector<std::string>& args = {},
                          nrvtest::program_build build = nrvtest::program_build::test)
    {
        std::vector<std::string> argv{nrvtest::tool_program("nrvstatus", build)};
        argv.insert(argv.end(), args.begin(), args.end());
        nrvtest::tool_options options;
        options.env = {"TZ=UTC"};
        return m_ws.run_tool(who, argv, {}, options);
    }

    // The output with each date replaced by a mark, after checking that
    // every date lies within this test's run.
    std::string dates_marked(const std::string& text)
    {
        const std::time_t now = std::time(nullptr);
        for (std::sregex_iterator it(text.begin(), text.end(), date_pattern), end; it != end; ++it) {
            std::tm tm{};
            EXPECT_NE(::strptime(it->str().c_str(), "%F %T", &tm), nullptr) << it->str();
            const std::time_t when = ::timegm(&tm);
            EXPECT_GE(when, m_started - 300) << it->str();
            EXPECT_LE(when, now) << it->str();
        }
        return std::regex_replace(text, date_pattern, date_mark);
    }

    // What the runs sent the proxy since the session was watched, in order
    // (their talk with the bus itself left out): each run's Start, its
    // requests and its Stop, nothing else.
    void expect_sent(const account& who, const std::vector<std::string>& members)
    {
        std::vector<std::string> sent;
        for (const std::string& message : m_ws.session_traffic(who, 300))
            if (message.starts_with("ru.corvane."))
                sent.push_back(message);
        ASSERT_EQ(sent.size(), members.size()) << testing::PrintToString(sent);
        for (std::size_t i = 0; i < sent.size(); ++i)
            EXPECT_TRUE(nrvtest::has_member({sent[i]}, members[i])) << i << ": " << testing::PrintToString(sent);
    }

    nrvtest::workstation m_ws;
    std::time_t m_started = 0;
};

const std::string admins_rule(36, '-');
const std::vector<std::string> admins_table = {
    admins_rule, "| Admin name |  UCC creation date  |", admins_rule, "| nadmin     | YYYY-MM-DD hh:mm:ss |",
    admins_rule,
};

TEST_F(Status, WithoutProxySessionIsNotOpen)
{
    // Nothing serves the caller's proxy name: Start goes unanswered, and no
    // Stop follows a session that never stood.
    m_ws.watch_session(m_ws.admin());
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--check-web"}}) {
        const nrvtest::tool_run got = run(m_ws.admin(), args);
        EXPECT_EQ(got.status, 2) << got.transcript;
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "Error: Session isn't open\n");
    }
    expect_sent(m_ws.admin(), {"Start", "Start"});
}

// The tool holds its secure session's keys: it is not dumpable, so it
// leaves no core file and no other process of the account may read its
// memory.
TEST_F(Status, ItIsNotDumpable)
{
    open_session(m_ws.admin(), m_ws.admin_password());
    const nrvtest::probed_run run = m_ws.dumpable_at_start(m_ws.admin(), {nrvtest::tool_program("nrvstatus")});
    EXPECT_EQ(std::string(nrvtest::to_string(run.state)), "not dumpable");
    EXPECT_EQ(run.status, 0) << run.shown;
}

TEST_F(Status, AdministratorsViewWithoutUsers)
{
    open_session(m_ws.admin(), m_ws.admin_password());
    // The product build once: the test build differs only in its link.
    const nrvtest::tool_run got = run(m_ws.admin(), {}, nrvtest::program_build::product);
    EXPECT_EQ(got.status, 0) << got.transcript;
    EXPECT_EQ(got.err, "");
    std::vector<std::string> expected = admins_table;
    expected.insert(expected.end(), {"", "User's list is empty"});
    EXPECT_EQ(dates_marked(got.out), lines(expected));
    expect_sent(m_ws.admin(), {"Start", "GetType", "GetList", "Stop"});
}

TEST_F(Status, AdministratorsViewWithAUserWithoutDiskAndTheUsersOwnView)
{
    const account alice = user("alice");
    open_session(m_ws.admin(), m_ws.admin_password());
    const nrvtest::tool_run admin = run(m_ws.admin());
    EXPECT_EQ(admin.status, 0) << admin.transcript;
    EXPECT_EQ(admin.err, "");
    const std::string users_rule(80, '-');
    std::vector<std::string> expected = admins_table;
    expected.insert(expected.end(),
                    {
                        "",
                        users_rule,
                        "| User name |  UCC creation date  |    Disk path     | Disk size | Disk status |",
                        users_rule,
                        "| alice     | YYYY-MM-DD hh:mm:ss | Disk not created | -         | -           |",
                        users_rule,
                    });
    EXPECT_EQ(dates_marked(admin.out), lines(expected));

    open_session(alice, "alice secret");
    const nrvtest::tool_run own = run(alice);
    EXPECT_EQ(own.status, 0) << own.transcript;
    EXPECT_EQ(own.err, "");
    const std::string rule(68, '-');
    EXPECT_EQ(dates_marked(own.out), lines({
                                         "User's session is open",
                                         "",
                                         rule,
                                         "|  UCC creation date  |    Disk path     | Disk size | Disk status |",
                                         rule,
                                         "| YYYY-MM-DD hh:mm:ss | Disk not created | -         | -           |",
                                         rule,
                                     }));
    expect_sent(alice, {"Start", "GetType", "GetInfo", "Stop"});
}

TEST_F(Status, WebConnectorState)
{
    const account alice = user("alice");
    open_session(m_ws.admin(), m_ws.admin_password());
    const nrvtest::tool_run admin = run(m_ws.admin(), {"--check-web"});
    EXPECT_EQ(admin.status, 0) << admin.transcript;
    EXPECT_EQ(admin.out, "nrvface is not running\n");
    EXPECT_EQ(admin.err, "");
    expect_sent(m_ws.admin(), {"Start", "GetConnectorState", "Stop"});

    // A user's proxy does not serve the request: the bus's refusal.
    open_session(alice, "alice secret");
    const nrvtest::tool_run own = run(alice, {"--check-web"});
    EXPECT_EQ(own.status, 4) << own.transcript;
    EXPECT_EQ(own.out, "");
    EXPECT_EQ(own.err, "The command was not executed for another reason: Message not processed due to no handler or "
                       "service not running or timeout\n");
    expect_sent(alice, {"Start", "GetConnectorState", "Stop"});
}

}  // namespace
