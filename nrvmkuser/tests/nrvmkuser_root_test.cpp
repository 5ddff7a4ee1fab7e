// nrvmkuser as an administrator runs it, in the whole system: containers
// made by nrvkey in the administrator's session, registered through the
// administrator's proxy with the daemon, which reads and deletes them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/workstation.h"
#include "testsupport/dumpable.h"

namespace fs = std::filesystem;
using nrvtest::account;
using nrvtest::tool_options;
using nrvtest::tool_run;
using testing::HasSubstr;

namespace {

class Nrvmkuser : public testing::Test {
protected:
    void SetUp() override
    {
        m_home = "/home/" + m_ws.admin().login;
        fs::create_directories(m_home + "/sub");
        for (const std::string& dir : {m_home, m_home + "/sub"})
            ASSERT_EQ(::chown(dir.c_str(), m_ws.admin().uid, m_ws.admin().gid), 0);
        m_in_home.cwd = m_home;
        m_in_home.env = {"HOME=" + m_home};
    }

    void open_admin_session()
    {
        std::string shown;
        ASSERT_EQ(m_ws.open_with_password(m_ws.admin(), m_ws.admin_password(), {}, &shown), 0) << shown;
    }

    // A container from the key tool in the administrator's open session.
    std::string container(const std::string& name)
    {
        const std::string path = m_home + "/" + name;
        const tool_run made =
            m_ws.run_tool(m_ws.admin(), {nrvtest::tool_program("nrvkey"), "-f", path, "-p", "user secret"});
        EXPECT_EQ(made.status, 0) << made.transcript;
        return path;
    }

    tool_run nrvmkuser(const std::vector<std::string>& args, const std::vector<nrvtest::step>& script = {},
                       const account* who = nullptr)
    {
        std::vector<std::string> argv{nrvtest::tool_program("nrvmkuser")};
        argv.insert(argv.end(), args.begin(), args.end());
        return m_ws.run_tool(who != nullptr ? *who : m_ws.admin(), argv, script, m_in_home);
    }

    nrvtest::workstation m_ws;
    std::string m_home;
    tool_options m_in_home;
};

}  // namespace

TEST_F(Nrvmkuser, WithoutAProxy)
{
    m_ws.sandbox().add_account("bob");
    std::ofstream(m_home + "/c") << "a container";
    const tool_run run = nrvmkuser({"-u", "bob", "-f", m_home + "/c"});
    EXPECT_EQ(run.status, 7) << run.transcript;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: Session isn't open\n");
    EXPECT_TRUE(fs::exists(m_home + "/c"));
}

// Refusals before any bus traffic: the proxy's session bus sees nothing.
TEST_F(Nrvmkuser, RefusedBeforeTheProxy)
{
    open_admin_session();
    m_ws.watch_session(m_ws.admin());
    m_ws.sandbox().add_account("bob");
    std::ofstream(m_home + "/c") << "a container";

    tool_run run = nrvmkuser({"-u", "bob", "-f", "sub"});
    EXPECT_EQ(run.status, 1) << run.transcript;
    EXPECT_EQ(run.out, "Option error: \"" + m_home + "/sub\": The file is not a regular\n");
    EXPECT_EQ(run.err, "");

    // Without a file the help, and no question.
    run = nrvmkuser({});
    EXPECT_EQ(run.status, 5) << run.transcript;
    EXPECT_EQ(run.err, "Error: Filepath isn't specified\n");
    EXPECT_THAT(run.out, testing::StartsWith("Usage:\n"));
    EXPECT_THAT(run.out, HasSubstr("- register a nrvlinux user"));
    EXPECT_THAT(run.out, HasSubstr("Registers the nrvlinux user from a crypto container.\nUse nrvkey to get a crypto "
                                   "container.\nReturn codes: \n0 - Success\n"));
    EXPECT_THAT(run.transcript, testing::Not(HasSubstr("Owner name")));

    run = nrvmkuser({"-u", m_ws.admin().login, "-f", "c"});
    EXPECT_EQ(run.status, 3) << run.transcript;
    EXPECT_EQ(run.err, "Error: Unable to create a user for yourself\n");

    run = nrvmkuser({"-u", "nobody-here", "-f", "c"});
    EXPECT_EQ(run.status, 2) << run.transcript;
    EXPECT_EQ(run.err, "Error: User not found\n");

    // The name asked for; an empty answer is an unknown account.
    run = nrvmkuser({"-f", "c"}, {{"Owner name: ", "\n"}});
    EXPECT_EQ(run.status, 2) << run.transcript;
    EXPECT_EQ(run.err, "Error: User not found\n");

    EXPECT_FALSE(nrvtest::has_member(m_ws.session_traffic(m_ws.admin(), 200), "Start"));
    EXPECT_TRUE(fs::exists(m_home + "/c"));
}

// The tool will hold the administrator's session keys: from its start it
// is not dumpable, so it leaves no core file and no other process of the
// administrator may read its memory. Looked at while it asks for the
// owner's name.
TEST_F(Nrvmkuser, ItIsNotDumpable)
{
    std::ofstream(m_home + "/c") << "a container";
    const std::string program = m_ws.sandbox().install_program(nrvtest::tool_program("nrvmkuser"));
    nrvtest::terminal_program tool(m_ws.as_account(m_ws.admin(), {program, "-f", m_home + "/c"}, m_in_home.env));
    ASSERT_TRUE(tool.expect("Owner name: ")) << tool.shown();
    EXPECT_EQ(std::string(nrvtest::to_string(nrvtest::dumpable(tool.pid()))), "not dumpable");
    tool.send("\n");
    EXPECT_EQ(tool.wait(), 2) << tool.shown();
    EXPECT_TRUE(fs::exists(m_home + "/c"));
}

// Each form of the path reaches the daemon as one it can open: the user is
// registered and the container deleted.
TEST_F(Nrvmkuser, RegistersFromEachFormOfThePath)
{
    open_admin_session();
    m_ws.watch_session(m_ws.admin());
    const struct {
        const char* login;
        std::string file;
        std::string value;
        std::vector<nrvtest::step> script;
    } cases[] = {
        {"bob", "bob.key", "sub/../bob.key", {}},
        {"carol", "carol.key", m_home + "/carol.key", {}},
        {"dave", "dave.key", "~/dave.key", {{"Owner name: ", "dave\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        m_ws.sandbox().add_account(c.login);
        const std::string path = container(c.file);
        std::vector<std::string> args{"-f", c.value};
        if (c.script.empty())
            args.insert(args.end(), {"-u", c.login});
        const tool_run run = nrvmkuser(args, c.script);
        EXPECT_EQ(run.status, 0) << run.transcript;
        EXPECT_EQ(run.out, "Success\n");
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(fs::exists(path));
    }
    const std::vector<std::string> traffic = m_ws.session_traffic(m_ws.admin(), 200);
    EXPECT_EQ(std::count_if(traffic.begin(), traffic.end(),
                            [](const std::string& m) { return m == "ru.corvane.session.userManage.admin.Add"; }),
              3);

    // Once registered, a user is refused with the daemon's reason, and the
    // new container stays.
    const std::string again = container("bob-again.key");
    const tool_run run = nrvmkuser({"-u", "bob", "-f", again});
    EXPECT_EQ(run.status, 9) << run.transcript;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Service error: User with this name already exists\n");
    EXPECT_TRUE(fs::exists(again));
}

TEST_F(Nrvmkuser, UsersSessionCannotRegister)
{
    open_admin_session();
    const std::string path = container("erin.key");
    const account alice = m_ws.add_user("alice", "alice secret");
    m_ws.sandbox().add_account("erin");
    std::string shown;
    ASSERT_EQ(m_ws.open_with_password(alice, "alice secret", {}, &shown), 0) << shown;
    // The option check runs as alice: she must see the file.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(m_home.c_str(), 0755), 0);
    const tool_run run = nrvmkuser({"-u", "erin", "-f", path}, {}, &alice);
    EXPECT_EQ(run.status, 255) << run.transcript;
    EXPECT_EQ(run.out, "");
    // A user's proxy serves no user management: nobody handles Add.
    EXPECT_EQ(run.err, "The command was not executed for another reason: Message not processed due to no handler or "
                       "service not running or timeout\n");
    EXPECT_TRUE(fs::exists(path));
}

// Every login useradd makes is registered, dots included, and its user then
// opens a session: the login becomes "/nrv/<login>", the bus name
// "ru.corvane.<login>" and its policy file. A login the system cannot carry
// that way is refused whole, and nothing of it is made.
TEST_F(Nrvmkuser, PortableLoginsAreServedAndOthersRefused)
{
    open_admin_session();
    const std::string longest = "a.b_c-" + std::string(26, 'd');
    ASSERT_EQ(longest.size(), 32u);
    for (const std::string& login : {std::string("j.doe"), std::string("_x.y-z"), longest}) {
        SCOPED_TRACE(login);
        const account who = m_ws.sandbox().add_account(login);
        const std::string path = container(login + ".key");
        const tool_run run = nrvmkuser({"-u", login, "-f", path});
        EXPECT_EQ(run.status, 0) << run.transcript;
        EXPECT_EQ(run.out, "Success\n");
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(fs::is_directory("/nrv/" + login));
        EXPECT_TRUE(fs::is_regular_file("/etc/dbus-1/system.d/ru.corvane." + login + ".conf"));
        m_ws.sandbox().reload_bus();
        std::string shown;
        EXPECT_EQ(m_ws.open_with_password(who, "user secret", {}, &shown), 0) << shown;
        EXPECT_THAT(shown, HasSubstr("Success"));
    }

    // Not a bus name after "ru.corvane." (an empty part, a part that begins
    // with a digit, which also keeps out logins of digits alone that the
    // bus's policy would read as a uid), beyond useradd's length, outside the
    // portable set, or a directory's own name.
    const std::string refused[] = {
        "j..doe",
        "j.",
        ".j",
        ".",
        "..",
        "1abc",
        "j.2doe",
        std::string(33, 'e'),
        "a'b",
        "a\"b",
        "a<b",
        "a&b",
        "a b",
        "a;b",
        "\xc3\xa9t\xc3\xa9",
    };
    int n = 0;
    for (const std::string& login : refused) {
        SCOPED_TRACE(login);
        m_ws.sandbox().add_account(login);
        const std::string path = container("refused-" + std::to_string(++n) + ".key");
        const tool_run run = nrvmkuser({"-u", login, "-f", path});
        EXPECT_EQ(run.status, 9) << run.transcript;
        EXPECT_EQ(run.err, "Service error: Invalid request format\n");
        EXPECT_TRUE(fs::exists(path));
        EXPECT_FALSE(fs::exists("/etc/dbus-1/system.d/ru.corvane." + login + ".conf"));
        if (login != "." && login != "..") {
            EXPECT_FALSE(fs::exists("/nrv/" + login));
        }
    }
}
