// nrvstatus in the whole system, as the owner of a session proxy runs it:
// the administrator's and a user's views, the web connector's state, and
// no proxy at all. Dates are printed in UTC and matched as "%F %T".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/workstation.h"

namespace {

using nrvtest::account;
using nrvtest::sandbox_process;
using testing::HasSubstr;

constexpr int info = 6;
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

struct outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class Status : public testing::Test {
protected:
    void SetUp() override
    {
        m_started = std::time(nullptr);
        m_program = m_ws.sandbox().install_program(NRVSTATUS);
    }

    account user(const std::string& login) { return m_ws.add_user(login, login + " secret"); }

    void open_session(const account& who, const std::string& password)
    {
        std::string shown;
        ASSERT_EQ(m_ws.open_with_password(who, password, {}, &shown), 0) << shown;
    }

    outcome run(const account& who, const std::vector<std::string>& args = {})
    {
        std::vector<std::string> argv{m_program};
        argv.insert(argv.end(), args.begin(), args.end());
        sandbox_process& status = m_ws.sandbox().start(m_ws.as_account(who, argv, {"TZ=UTC"}));
        outcome result;
        result.status = status.wait(90000);
        result.out = status.out();
        result.err = status.err();
        return result;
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

    // Stop reaches the proxy after each run; nobody waits for its answer.
    void expect_stopped(std::size_t runs)
    {
        const auto closed = nrvtest::proxy_line(info, "The proxy session is closed");
        for (int waited = 0; m_ws.journal().count(closed) < runs && waited < 10000; waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(m_ws.journal().count(closed), runs);
    }

    nrvtest::workstation m_ws;
    std::time_t m_started = 0;
    std::string m_program;
};

const std::string admins_rule(36, '-');
const std::vector<std::string> admins_table = {
    admins_rule, "| Admin name |  UCC creation date  |", admins_rule, "| nadmin     | YYYY-MM-DD hh:mm:ss |",
    admins_rule,
};

TEST_F(Status, WithoutProxySessionIsNotOpen)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--check-web"}}) {
        const outcome got = run(m_ws.admin(), args);
        EXPECT_EQ(got.status, 2) << got.err;
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "Error: Session isn't open\n");
    }
}

TEST_F(Status, AdministratorsViewWithoutUsers)
{
    open_session(m_ws.admin(), m_ws.admin_password());
    const outcome got = run(m_ws.admin());
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    std::vector<std::string> expected = admins_table;
    expected.insert(expected.end(), {"", "User's list is empty"});
    EXPECT_EQ(dates_marked(got.out), lines(expected));
    expect_stopped(1);
}

TEST_F(Status, AdministratorsViewWithAUserWithoutDiskAndTheUsersOwnView)
{
    const account alice = user("alice");
    open_session(m_ws.admin(), m_ws.admin_password());
    const outcome admin = run(m_ws.admin());
    EXPECT_EQ(admin.status, 0) << admin.err;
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
    const outcome own = run(alice);
    EXPECT_EQ(own.status, 0) << own.err;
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
    expect_stopped(2);
}

TEST_F(Status, WebConnectorState)
{
    const account alice = user("alice");
    open_session(m_ws.admin(), m_ws.admin_password());
    const outcome admin = run(m_ws.admin(), {"--check-web"});
    EXPECT_EQ(admin.status, 0) << admin.err;
    EXPECT_EQ(admin.out, "nrvface is not running\n");
    EXPECT_EQ(admin.err, "");

    // A user's proxy does not serve the request: the bus's refusal.
    open_session(alice, "alice secret");
    const outcome own = run(alice, {"--check-web"});
    EXPECT_EQ(own.status, 4) << own.err;
    EXPECT_EQ(own.out, "");
    EXPECT_EQ(own.err, "The command was not executed for another reason: Message not processed due to no handler or "
                       "service not running or timeout\n");
    expect_stopped(2);
}

}  // namespace
