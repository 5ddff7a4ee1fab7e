// nrvkey as an administrator runs it, in the whole system: the daemon on a
// private system bus, a workstation that nrvinit prepared, the
// administrator's proxy opened by nrvopen, and the tool on a terminal of its
// own, answering its prompts once they appear.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/workstation.h"
#include "testsupport/dumpable.h"

namespace fs = std::filesystem;
using nrvtest::account;
using nrvtest::program_build;
using nrvtest::tool_options;
using nrvtest::tool_run;
using testing::HasSubstr;

namespace {

const std::string secret = "kiwi Secret 9";

std::string system_text(int code)
{
    return std::generic_category().message(code);
}

class Nrvkey : public testing::Test {
protected:
    // A home of the account's own, where it may write.
    std::string home_of(const account& who)
    {
        const std::string home = "/home/" + who.login;
        fs::create_directories(home);
        EXPECT_EQ(::chown(home.c_str(), who.uid, who.gid), 0);
        return home;
    }

    void open_admin_session()
    {
        std::string shown;
        ASSERT_EQ(m_ws.open_with_password(m_ws.admin(), m_ws.admin_password(), {}, &shown), 0) << shown;
    }

    tool_run nrvkey(const account& who, const std::vector<std::string>& args,
                    const std::vector<nrvtest::step>& script = {}, tool_options options = {},
                    program_build build = program_build::test)
    {
        std::vector<std::string> argv{nrvtest::tool_program("nrvkey", build)};
        argv.insert(argv.end(), args.begin(), args.end());
        options.env.push_back("HOME=" + home_of(who));
        tool_run run = m_ws.run_tool(who, argv, script, options);
        EXPECT_EQ(run.transcript.find(secret), std::string::npos) << run.transcript;
        return run;
    }

    static std::vector<nrvtest::step> typed(const std::string& first, const std::string& second)
    {
        return {{"Enter password: ", first + "\n"}, {"Confirm password: ", second + "\n"}};
    }

    nrvtest::workstation m_ws;
};

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST_F(Nrvkey, WithoutAProxyNothingIsAsked)
{
    const std::string home = home_of(m_ws.admin());
    const tool_run run = nrvkey(m_ws.admin(), {"-f", home + "/c", "-p", secret});
    EXPECT_EQ(run.status, 5) << run.transcript;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: Session isn't open\n");
    EXPECT_FALSE(fs::exists(home + "/c"));
}

TEST_F(Nrvkey, HelpAndVersionNeedNoProxy)
{
    tool_run run = nrvkey(m_ws.admin(), {"--help"});
    EXPECT_EQ(run.status, 0) << run.transcript;
    EXPECT_THAT(run.out, HasSubstr(" - generate a crypto container\n"));
    EXPECT_THAT(run.out, HasSubstr("Generates a crypto container with the password 'pass'\n"));
    for (const char* option : {"--file", "--pass", "--version"})
        EXPECT_THAT(run.out, HasSubstr(option));
    EXPECT_THAT(run.out,
                HasSubstr("Use nrvmkuser to register a user\nReturn codes: \n0 - Success\n1 - Invalid option\n"));
    EXPECT_THAT(run.out, HasSubstr("\n10 - Service error\n255 - The command was not executed for another reason"));

    // The version ends the run before any password is looked at.
    run = nrvkey(m_ws.admin(), {"-v", "-p", secret});
    EXPECT_EQ(run.status, 0) << run.transcript;
    EXPECT_THAT(run.out, HasSubstr("nrvkey_test: "));
    EXPECT_EQ(run.err, "");

    run = nrvkey(m_ws.admin(), {"--unknown"});
    EXPECT_EQ(run.status, 1) << run.transcript;
    EXPECT_EQ(run.out, "Option error: Unknown option --unknown\n");
}

TEST_F(Nrvkey, TypedPasswordMakesAContainerOnlyItsOwnerReads)
{
    open_admin_session();
    const std::string home = home_of(m_ws.admin());
    const tool_run run = nrvkey(m_ws.admin(), {"--file", home + "/alice.key"}, typed(secret, secret));
    EXPECT_EQ(run.status, 0) << run.transcript;
    EXPECT_TRUE(run.script_done);
    EXPECT_EQ(run.out, "Success\nContainer saved to: " + home + "/alice.key\n");
    EXPECT_EQ(run.err, "");
    // Both prompts on the terminal, neither answer echoed.
    EXPECT_THAT(run.terminal, HasSubstr("Enter password: "));
    EXPECT_THAT(run.terminal, HasSubstr("Confirm password: "));
    EXPECT_EQ(mode_of(home + "/alice.key"), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat((home + "/alice.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, m_ws.admin().uid);
}

TEST_F(Nrvkey, PasswordsThatDifferOrAreEmptyWriteNothing)
{
    open_admin_session();
    const std::string home = home_of(m_ws.admin());
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<nrvtest::step> script;
    } cases[] = {
        {"mismatch", {}, typed(secret, secret + "x")}, {"empty", {}, typed("", "")},
        {"empty --pass", {"--pass", ""}, {}},          {"empty -p=", {"--pass="}, {}},
        {"--pass not UTF-8", {"-p", "\xff\xfe"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-f", home + "/c"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const tool_run run = nrvkey(m_ws.admin(), args, c.script);
        EXPECT_EQ(run.status, 7) << run.transcript;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "Error: Password mismatch or empty\n");
        EXPECT_FALSE(fs::exists(home + "/c"));
    }
}

// The file option is checked while the options are parsed, before any
// question or bus traffic: a container is never written over anything.
TEST_F(Nrvkey, FileOptionTable)
{
    open_admin_session();
    const account admin = m_ws.admin();
    const std::string home = home_of(admin);
    std::ofstream(home + "/taken") << "an earlier container";
    fs::create_directories(home + "/full");
    std::ofstream(home + "/full/container") << "unregistered";
    fs::create_directories(home + "/empty");
    fs::create_symlink(home + "/nowhere", home + "/dangling");
    for (const char* dir : {"/full", "/empty"})
        ASSERT_EQ(::chown((home + dir).c_str(), admin.uid, admin.gid), 0);

    const auto refused = [](const std::string& path, int code) {
        return "Option error: \"" + path + "\": " + system_text(code) + "\n";
    };
    const struct {
        std::string value;
        int status;
        std::string out;
        std::string written;  // the file made on success
    } cases[] = {
        {home + "/taken", 1, refused(home + "/taken", EEXIST), ""},
        {home + "/dangling", 1, refused(home + "/dangling", EEXIST), ""},
        {home + "/missing/c", 1, refused(home + "/missing", ENOENT), ""},
        {home + "/taken/c", 1, refused(home + "/taken", ENOTDIR), ""},
        {home + "/full/", 1, refused(home + "/full/container", EEXIST), ""},
        {home + "/empty/", 0, "", home + "/empty/container"},
        // Relative values against the working directory, the home
        // shorthand from HOME.
        {"empty/../rel.key", 0, "", home + "/rel.key"},
        {"~/tilde.key", 0, "", home + "/tilde.key"},
        // Another account's shorthand is an ordinary relative name.
        {"~bob/x", 1, refused(home + "/~bob", ENOENT), ""},
    };
    tool_options in_home;
    in_home.cwd = home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const tool_run run = nrvkey(admin, {"-p", secret, "-f", c.value}, {}, in_home);
        EXPECT_EQ(run.status, c.status) << run.transcript;
        if (c.status == 0) {
            EXPECT_EQ(run.out, "Success\nContainer saved to: " + c.written + "\n");
            EXPECT_EQ(mode_of(c.written), 0600u);
        } else {
            EXPECT_EQ(run.out, c.out);
        }
        EXPECT_EQ(run.err, "");
    }
    std::ifstream taken(home + "/taken");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(taken), {}), "an earlier container");
    std::ifstream full(home + "/full/container");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(full), {}), "unregistered");
}

TEST_F(Nrvkey, DefaultPathAfterTheQuestion)
{
    open_admin_session();
    const std::string home = home_of(m_ws.admin());
    tool_options in_home;
    in_home.cwd = home;
    const std::string question =
        "The path to the container is not specified.\nPath will be set by default: " + home + "/container? [y|N]: ";

    tool_run run = nrvkey(m_ws.admin(), {"-p", secret}, {{"[y|N]: ", "n"}}, in_home);
    EXPECT_EQ(run.status, 0) << run.transcript;
    EXPECT_EQ(run.out, question + "Aborted.\n");
    EXPECT_FALSE(fs::exists(home + "/container"));

    run =
        nrvkey(m_ws.admin(), {},
               {{"[y|N]: ", "y"}, {"Enter password: ", secret + "\n"}, {"Confirm password: ", secret + "\n"}}, in_home);
    EXPECT_EQ(run.status, 0) << run.transcript;
    EXPECT_EQ(run.out, question + "Success\nContainer saved to: " + home + "/container\n");
    EXPECT_EQ(mode_of(home + "/container"), 0600u);

    // The second one would lose the first: refused before the passwords.
    run = nrvkey(m_ws.admin(), {}, {{"[y|N]: ", "y"}}, in_home);
    EXPECT_EQ(run.status, 9) << run.transcript;
    EXPECT_EQ(run.out, question);
    EXPECT_EQ(run.err, "System error: \"" + home + "/container\": " + system_text(EEXIST) + "\n");
    EXPECT_THAT(run.transcript, testing::Not(HasSubstr("Enter password")));
}

// While the tool waits at its question, the process list shows the option
// but not the password given with it, and the process that holds the
// password is not dumpable: no core file of it, and no other process of
// the account may read its memory.
TEST_F(Nrvkey, GivenPasswordLeavesTheProcessList)
{
    const std::string home = home_of(m_ws.admin());
    const std::string saved = fs::current_path();
    fs::current_path(home);
    const std::string program = m_ws.sandbox().install_program(nrvtest::tool_program("nrvkey"));
    nrvtest::terminal_program tool(m_ws.as_account(m_ws.admin(), {program, "--pass", secret}));
    fs::current_path(saved);
    ASSERT_TRUE(tool.expect("[y|N]: ")) << tool.shown();
    std::ifstream in("/proc/" + std::to_string(tool.pid()) + "/cmdline", std::ios::binary);
    const std::string cmdline(std::istreambuf_iterator<char>(in), {});
    EXPECT_THAT(cmdline, HasSubstr("--pass"));
    EXPECT_EQ(cmdline.find("Secret"), std::string::npos) << cmdline;
    EXPECT_EQ(std::string(nrvtest::to_string(nrvtest::dumpable(tool.pid()))), "not dumpable");
    tool.send("n");
    EXPECT_EQ(tool.wait(), 0) << tool.shown();
}

// A signal at a question gives the terminal its modes back before the tool
// ends of it, as the signal ends it: the container path's question (its key
// read without canonical input), the password's (without echo). Ctrl-C at a
// password question is held until the answer is in, and then ends the run
// before the next question. Nothing is written either way.
TEST_F(Nrvkey, SignalAtAQuestionGivesTheTerminalBack)
{
    const std::string home = home_of(m_ws.admin());
    const std::string program = m_ws.sandbox().install_program(nrvtest::tool_program("nrvkey"));
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string question;
        std::vector<int> signals;
        int held;
    } questions[] = {
        {"path", {}, "? [y|N]: ", {SIGINT, SIGTERM, SIGHUP, SIGQUIT}, 0},
        {"password", {"-f", home + "/c"}, "Enter password: ", {SIGINT, SIGTERM, SIGHUP, SIGQUIT}, SIGINT},
    };
    for (const auto& q : questions) {
        for (const int signal : q.signals) {
            const std::string what = std::string(q.name) + " " + strsignal(signal);
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), q.args.begin(), q.args.end());
            const std::string saved = fs::current_path();
            fs::current_path(home);
            nrvtest::terminal_program tool(m_ws.as_account(m_ws.admin(), argv));
            fs::current_path(saved);
            const nrvtest::interrupted_question asked =
                nrvtest::interrupt_question(tool, q.question, signal, signal == q.held ? secret + "\n" : "");
            nrvtest::expect_ended_by_signal(asked, tool, signal, what);
            EXPECT_THAT(tool.shown(), testing::Not(HasSubstr("Confirm password"))) << what;
            EXPECT_EQ(tool.shown().find(secret), std::string::npos) << what;
            EXPECT_FALSE(fs::exists(home + "/container")) << what;
            EXPECT_FALSE(fs::exists(home + "/c")) << what;
        }
    }
}

TEST_F(Nrvkey, UsersSessionIsRefusedBeforeThePublicKey)
{
    const account alice = m_ws.add_user("alice", "alice secret");
    std::string shown;
    ASSERT_EQ(m_ws.open_with_password(alice, "alice secret", {}, &shown), 0) << shown;
    m_ws.watch_session(alice);
    const std::string home = home_of(alice);
    const tool_run run = nrvkey(alice, {"-f", home + "/c", "-p", secret});
    EXPECT_EQ(run.status, 6) << run.transcript;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: Access denied\n");
    EXPECT_FALSE(fs::exists(home + "/c"));
    const std::vector<std::string> traffic = m_ws.session_traffic(alice, 300);
    EXPECT_TRUE(nrvtest::has_member(traffic, "Start")) << testing::PrintToString(traffic);
    EXPECT_TRUE(nrvtest::has_member(traffic, "GetType"));
    EXPECT_FALSE(nrvtest::has_member(traffic, "GetPublicKey"));
    EXPECT_TRUE(nrvtest::has_member(traffic, "Stop"));
}

// The product, with the real key derivation, as an administrator meets it.
TEST_F(Nrvkey, ProductBuildWritesTheContainer)
{
    open_admin_session();
    const std::string home = home_of(m_ws.admin());
    tool_options slow;
    slow.timeout_ms = 240000;
    const tool_run run = nrvkey(m_ws.admin(), {"-f", home + "/"}, typed(secret, secret), slow, program_build::product);
    EXPECT_EQ(run.status, 0) << run.transcript;
    EXPECT_EQ(run.out, "Success\nContainer saved to: " + home + "/container\n");
    EXPECT_EQ(mode_of(home + "/container"), 0600u);
}
