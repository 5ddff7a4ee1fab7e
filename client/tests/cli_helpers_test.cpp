/*
 * Table-driven tests for the client's command-line helpers: port and address parsing, path and
 * file-name checks, home expansion, the spawned flag, reply parsing, return-code tables, remote
 * verdicts, printing and scrubbing a password out of argv. Most tests pair each input with its
 * expected result and stream the input into the failure message, so a failing row names itself.
 * PathChecks gives each test a fresh temporary directory with one file in it and removes both
 * afterwards. Tests that change environment variables restore or unset them before returning, so
 * later tests see the environment unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "client/argv_scrub.h"
#include "client/client_error.h"
#include "client/path_checks.h"
#include "client/printing.h"
#include "client/program.h"
#include "client/remote_call.h"
#include "client/retcodes.h"
#include "client/util_checks.h"
#include "foundation/cast.h"
#include "foundation/os.h"
#include "session/network_error.h"
#include "session/reply.h"

using testing::StartsWith;

TEST(InputChecks, Ports)
{
    // The rows pin down stoi's leniency: "80abc" parses to 80 and " 22" to 22, while "99999999999"
    // exceeds int, so stoi throws and the result is -1.
    struct {
        const char* text;
        int port;
    } cases[] = {
        {"0", 0},    {"65535", 65535}, {"65536", -1}, {"-1", -1},          {"", -1},
        {"abc", -1}, {"80abc", 80},    {" 22", 22},   {"99999999999", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::check_and_get_port(c.text), c.port) << c.text;
        // The string overload must agree with check_and_get_port: valid exactly when the parsed
        // port is not -1.
        EXPECT_EQ(util::is_port_valid(std::string(c.text)), c.port != -1) << c.text;
    }
    for (const int port : {0, 1, 65535})
        EXPECT_TRUE(util::is_port_valid(port)) << port;
    for (const int port : {-1, 65536})
        EXPECT_FALSE(util::is_port_valid(port)) << port;
}

TEST(InputChecks, IpAddresses)
{
    struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"127.0.0.1", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"localhost", true},
        {"010.001.000.09", true},
        {"256.0.0.1", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1..2.3", false},
        {"a.b.c.d", false},
        {"1.2.3.-4", false},
        {"", false},
        {"1.2.3.4.", true},
        {"1.2.3.12345678901", false},
        {"1.2.3.00000000001", true},
        {"Localhost", false},
        {" 1.2.3.4", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::is_ip_address_valid(c.text), c.valid) << c.text;
}

class PathChecks : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the X's in place, so pattern holds the created directory's name
        // afterwards; the file inside gives check_path a non-directory to reject.
        char pattern[] = "/tmp/nrv-client-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        std::ofstream(m_dir + "/file") << "x";
    }
    // The file is unlinked before the directory because rmdir fails on a directory that is not
    // empty.
    void TearDown() override
    {
        ::unlink((m_dir + "/file").c_str());
        ::rmdir(m_dir.c_str());
    }
    std::string m_dir;
};

TEST_F(PathChecks, CheckPathAndOwner)
{
    struct {
        std::string path;
        bool ok;
        std::error_code code;
    } cases[] = {
        {m_dir, true, {}},
        {m_dir + "/file", false, std::make_error_code(std::errc::not_a_directory)},
        {m_dir + "/missing", false, std::make_error_code(std::errc::no_such_file_or_directory)},
        {"", false, std::make_error_code(std::errc::interrupted)},  // the code stays as it was
    };
    for (const auto& c : cases) {
        // Only the empty-path row starts with a code already set, to show that check_path leaves
        // ec untouched on empty input instead of clearing it; every other row starts clear.
        std::error_code ec = c.path.empty() ? std::make_error_code(std::errc::interrupted) : std::error_code();
        EXPECT_EQ(check_path(c.path, ec), c.ok) << c.path;
        EXPECT_EQ(ec, c.code) << c.path;
        // os::is_directory must agree with check_path's verdict on every row.
        EXPECT_EQ(os::is_directory(c.path), c.ok) << c.path;
    }

    std::error_code ec;
    // The file was created by this process, so its owner must be the effective user's name.
    EXPECT_EQ(os::get_owner(m_dir + "/file", ec), os::get_user_name(::geteuid()));
    EXPECT_FALSE(ec);
    // On a missing file get_owner returns an empty name and sets the code.
    EXPECT_EQ(os::get_owner(m_dir + "/missing", ec), "");
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(PathInput, HomeShorthandOnlyForTildeAloneOrTildeSlash)
{
    // Only a leading "~" alone or followed by "/" is replaced by the given home: "~/keys/c"
    // becomes "/home/u/keys/c".
    const struct {
        std::string value;
        std::string expanded;
    } cases[] = {
        {"~", "/home/u"},
        {"~/", "/home/u/"},
        {"~/keys/c", "/home/u/keys/c"},
        // Another account's shorthand, and names that merely start with a
        // tilde, are relative values: never "<home>bob/x".
        {"~bob/x", "~bob/x"},
        {"~~", "~~"},
        {"~.", "~."},
        {"a/~/b", "a/~/b"},
        {"/abs/~", "/abs/~"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand_home(c.value, "/home/u"), c.expanded) << c.value;

    // HOME is copied into a string before setenv, since the pointer getenv returned may not stay
    // valid once the variable is replaced; the one-argument expand_home reads HOME.
    const char* saved = std::getenv("HOME");
    const std::string home = saved != nullptr ? saved : "";
    ::setenv("HOME", "/tmp/nrv-home", 1);
    EXPECT_EQ(expand_home("~/c"), "/tmp/nrv-home/c");
    if (saved != nullptr)
        ::setenv("HOME", home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST(PathInput, PlainFileNames)
{
    // A plain name is a single path component: nonempty, not "." or "..", no '/', no control bytes
    // such as newline, tab, DEL or NUL, and at most 250 bytes; bytes above 0x7F are allowed.
    const struct {
        std::string name;
        bool plain;
    } cases[] = {
        {"disk.img", true},
        {"..hidden", true},
        {"~x", true},
        {"\xd0\xb4\xd0\xb8\xd1\x81\xd0\xba", true},  // UTF-8 letters pass through
        {std::string(250, 'a'), true},
        {std::string(251, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/", false},
        {"../../etc/x", false},
        {"a\nb", false},
        {"a\tb", false},
        {"a\x7f", false},
        {std::string("a\0b", 3), false},
    };
    // PrintToString escapes control and NUL bytes, so the failing name is readable in the message;
    // the NUL row is built with an explicit length of 3 so the byte after it is kept.
    for (const auto& c : cases)
        EXPECT_EQ(is_plain_file_name(c.name), c.plain) << testing::PrintToString(c.name);
}

// The daemon's own names in an image directory begin with ".": no image
// the tools ask for may be taken for one of them.
TEST(PathInput, ImageNamesArePlainAndBeginWithNoDot)
{
    // An image name is a plain name that also does not begin with a dot: "bob." passes, "..hidden"
    // fails, and the 250-byte limit still applies.
    const struct {
        std::string name;
        bool image;
    } cases[] = {
        {"bob.vd", true},
        {"bob.", true},
        {std::string(250, 'a'), true},
        {".bob.vd", false},
        {"..hidden", false},
        {".nrvctld-create-0d8a3f4e-5b1c-4e2a-9f7d-2c6b8e1a4f3d", false},
        {"", false},
        {"a/b", false},
        {"a\nb", false},
        {std::string(251, 'a'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_image_file_name(c.name), c.image) << testing::PrintToString(c.name);
}

TEST(ProgramHelpers, IsSpawnedOnlyForExactlyYes)
{
    // is_spawned compares SPAWNED_FROM_PROCESS to "YES" exactly: other case, a trailing space,
    // empty and unset all give false.
    struct {
        const char* value;
        bool spawned;
    } cases[] = {{"YES", true}, {"yes", false}, {"YES ", false}, {"", false}, {nullptr, false}};
    // Each row sets or unsets the variable before the call; it is unset at the end so no later
    // test inherits the last row's value.
    for (const auto& c : cases) {
        if (c.value != nullptr)
            ::setenv("SPAWNED_FROM_PROCESS", c.value, 1);
        else
            ::unsetenv("SPAWNED_FROM_PROCESS");
        EXPECT_EQ(is_spawned(), c.spawned) << (c.value != nullptr ? c.value : "unset");
    }
    ::unsetenv("SPAWNED_FROM_PROCESS");
}

TEST(ProgramHelpers, ParseTypeAndBoolResponse)
{
    // Builds a success envelope whose payload is the unsigned value encoded by cast::to_vector.
    const auto with_number = [](unsigned value) {
        return reply_builder(reply_status_code::success, cast::to_vector(value)).obtain();
    };
    // The rows expect parse_type to return the number for 0xFF00 and 0xFF0F but 0 for 8192, for a
    // two-byte payload, an error record or an empty envelope; parse_bool_response is true only for
    // the resp_true row.
    struct {
        const char* name;
        bytes envelope;
        unsigned type;
        bool yes;
    } cases[] = {
        {"admin", with_number(0xFF00), 0xFF00, false},
        {"user", with_number(0xFF0F), 0xFF0F, false},
        {"entry type 8192", with_number(8192), 0, false},
        {"two-byte payload", reply_builder(reply_status_code::success, bytes{0x00, 0xFF}).obtain(), 0, false},
        {"error record", reply_builder(std::make_error_code(std::errc::permission_denied)).obtain(), 0, false},
        {"empty", bytes{}, 0, false},
        {"true", reply_builder::resp_true(), 0, true},
        {"false", reply_builder::resp_false(), 0, false},
        {"failure", reply_builder::failure(), 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_type(c.envelope), c.type) << c.name;
        EXPECT_EQ(parse_bool_response(c.envelope), c.yes) << c.name;
    }
    // An error record wins over a type in the payload.
    reply_builder both(reply_status_code::success, cast::to_vector(0xFF00u));
    both.error().load(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(parse_type(both.obtain()), 0u);
}

TEST(ProgramHelpers, EnvironmentEntries)
{
    // build joins name and value with one '=', keeps an empty value as "EMPTY=", and leaves an '='
    // inside the value as it is.
    EXPECT_EQ(environment::build("DISPLAY", ":0"), "DISPLAY=:0");
    EXPECT_EQ(environment::build(std::string("EMPTY"), std::string()), "EMPTY=");
    EXPECT_EQ(environment::build(std::string("A"), std::string("b=c")), "A=b=c");
}

namespace {
// A sample table with a gap between 2 and 255, so lookup and cycling meet codes that are absent.
constexpr std::array<retcodes::row, 4> sample_codes{{
    {0, "Success"},
    {1, "Invalid option"},
    {2, "Invalid parameters"},
    {255, "The command was not executed for another reason"},
}};
}  // namespace

TEST(ReturnCodes, TextsCycleAndHelpList)
{
    // text returns a row's message, or "Unknown error: " with the number for a code not in the
    // table.
    EXPECT_EQ(retcodes::text(sample_codes, 1), "Invalid option");
    EXPECT_EQ(retcodes::text(sample_codes, 7), "Unknown error: 7");
    // next steps through the rows in order and wraps from the last, 255, to the first, 0; codes
    // not in the table, such as 7 or -3, give 255 here.
    const std::vector<std::pair<int, int>> steps{{0, 1}, {1, 2}, {2, 255}, {255, 0}, {7, 255}, {-3, 255}};
    for (const auto& [from, to] : steps)
        EXPECT_EQ(retcodes::next(sample_codes, from), to) << from;
    // all_codes adds "Return codes: " and a newline before the rows and no newline after the last,
    // while code_lines ends every row with one; an empty table gives "" and the bare prefix
    // without a newline.
    EXPECT_EQ(retcodes::all_codes(sample_codes),
              "Return codes: \n0 - Success\n1 - Invalid option\n2 - Invalid parameters\n"
              "255 - The command was not executed for another reason");
    EXPECT_EQ(retcodes::code_lines(sample_codes), "0 - Success\n1 - Invalid option\n2 - Invalid parameters\n"
                                                  "255 - The command was not executed for another reason\n");
    EXPECT_EQ(retcodes::code_lines({}), "");
    EXPECT_EQ(retcodes::all_codes({}), "Return codes: ");
}

TEST(RemoteVerdict, ErrorCodeBeforeStatus)
{
    // Wraps a bare status number in a reply with an empty payload.
    const auto status = [](unsigned value) { return remote::reply{reply_status(value), {}}; };
    const std::error_code refusal = make_error_code(err_code(0x30001, "Access denied", "user"));
    const std::error_code transport = make_error_code(network_error::not_processed);
    // Per the rows, a remote error code gives refused, while a network code or a local system code
    // gives exchange_failed; with no code the status decides: 0 is done, 255 bare_failure, and any
    // other value other_status.
    const struct {
        const char* what;
        remote::reply answer;
        std::error_code ec;
        remote::verdict want;
    } cases[] = {
        {"success", status(0), {}, remote::verdict::done},
        {"bare failure", status(255), {}, remote::verdict::bare_failure},
        {"true", status(1), {}, remote::verdict::other_status},
        {"false", status(2), {}, remote::verdict::other_status},
        {"unknown status", status(7), {}, remote::verdict::other_status},
        // The code decides before the status: call() leaves the envelope's
        // status, success included, beside a refusal.
        {"refused with success status", status(0), refusal, remote::verdict::refused},
        {"refused with failure status", status(255), refusal, remote::verdict::refused},
        {"no envelope", status(255), transport, remote::verdict::exchange_failed},
        {"local error, success status", status(0), std::make_error_code(std::errc::io_error),
         remote::verdict::exchange_failed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remote::classify(c.answer, c.ec), c.want) << c.what;
}

TEST(Printing, VersionAndConfigError)
{
    // Without a program name the version text begins with the product line; with a name it is a
    // multi-line build block.
    EXPECT_THAT(misc::get_version(nullptr), StartsWith("Norvale Linux: "));
    EXPECT_EQ(misc::get_version("nrvinit"),
              "nrvinit: Build info\nPackage version: 1.2.0\nBuild number: 181\nBuild date: 2022-12-20 06:02:47");

    // Stderr is captured until GetCapturedStderr, so the three calls are checked as one string:
    // print_config_error quotes the value, print_error with one argument prefixes "Error: ", and
    // with two it uses the first as the prefix.
    testing::internal::CaptureStderr();
    print_config_error("service_path", "/no where", "No such file or directory");
    print_error("Access denied");
    print_error("System error", "Permission denied");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "service_path: \"/no where\": No such file or directory\n"
                                                      "Error: Access denied\n"
                                                      "System error: Permission denied\n");

    testing::internal::CaptureStdout();
    // print_version writes get_version's text for the name plus a newline to stdout.
    print_version("nrvkey");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), misc::get_version("nrvkey") + "\n");
}

namespace {

// The storage targets are never read by these tests; the entries only tell the scrubber which
// options take a value. user, pass and random take an argument, force does not, and the all-null
// entry ends the array.
char* no_value = nullptr;
int no_flag = 0;
const GOptionEntry scrub_entries[] = {
    {"force", 'f', 0, G_OPTION_ARG_NONE, &no_flag, "", nullptr},
    {"user", 'u', 0, G_OPTION_ARG_STRING, &no_value, "", nullptr},
    {"pass", 'p', 0, G_OPTION_ARG_STRING, &no_value, "", nullptr},
    {"random", 'r', 0, G_OPTION_ARG_INT, &no_flag, "", nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

// The words of a command line with every character the scrubber zeroed
// shown as '#'.
std::vector<std::string> scrubbed(std::vector<std::string> words)
{
    // argv points into the strings' own buffers, so the scrubber's zeroing lands in words; words
    // is taken by value, so the caller's vector is left as it was.
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    // Zeroes in place the characters of every value given to the option named "pass".
    scrub_secret_option(argv, scrub_entries, "pass");
    // Zeroed bytes become '#', so the expected rows show which characters were wiped while each
    // word keeps its length.
    for (auto& w : words) {
        for (auto& c : w)
            c = c == '\0' ? '#' : c;
    }
    return words;
}

}  // namespace

TEST(ArgvScrubber, ZeroesThePasswordInEveryForm)
{
    using words = std::vector<std::string>;
    // Rows cover the value attached (-pX1, --pass=X1), in the next word (-p X1, --pass X1) and
    // after a bundled flag; "-pf X1" also wipes X1, so a bundle takes its value from the next
    // word. A value-taking option swallows the next word even if it looks like an option (--user
    // takes --pass), nothing after "--" is touched, --passes is not --pass, and a missing or empty
    // value wipes nothing.
    struct {
        words given;
        words expected;
    } cases[] = {
        {{"nrvinit", "-i", "-pX1"}, {"nrvinit", "-i", "-p##"}},
        {{"nrvinit", "-p", "X1", "-i"}, {"nrvinit", "-p", "##", "-i"}},
        {{"nrvinit", "--pass=X1"}, {"nrvinit", "--pass=##"}},
        {{"nrvinit", "--pass", "X1"}, {"nrvinit", "--pass", "##"}},
        {{"nrvinit", "-fp", "X1"}, {"nrvinit", "-fp", "##"}},
        {{"nrvinit", "-pf", "X1"}, {"nrvinit", "-pf", "##"}},
        {{"nrvinit", "-u", "-p", "-i"}, {"nrvinit", "-u", "-p", "-i"}},
        {{"nrvinit", "--user", "--pass", "-p", "X1"}, {"nrvinit", "--user", "--pass", "-p", "##"}},
        {{"nrvinit", "-r", "1", "-p", "X1", "-p", "Y2"}, {"nrvinit", "-r", "1", "-p", "##", "-p", "##"}},
        {{"nrvinit", "--", "-p", "X1"}, {"nrvinit", "--", "-p", "X1"}},
        {{"nrvinit", "--passes", "X1"}, {"nrvinit", "--passes", "X1"}},
        {{"nrvinit", "-p"}, {"nrvinit", "-p"}},
        {{"nrvinit", "extra", "--pass=", "-i"}, {"nrvinit", "extra", "--pass=", "-i"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scrubbed(c.given), c.expected) << testing::PrintToString(c.given);
}
