// The return-code table, the usage text and the command line of nrvmount,
// without a bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client_error.h"
#include "client/program.h"
#include "foundation/cast.h"
#include "nrvmount.h"
#include "session/network_error.h"
#include "session/reply.h"

using nrvmount::Retcode;
using testing::HasSubstr;

namespace {

// The code list as the usage shows it, worked out from the table.
const std::string code_list = "0 - Success\n"
                              "1 - Invalid option\n"
                              "2 - Session isn't open\n"
                              "3 - Access denied\n"
                              "4 - Service error\n"
                              "255 - The command was not executed for another reason\n";

// The expected help for argv[0] "/usr/bin/nrvmount": the option lines, then a "Return codes: "
// header (trailing space included) followed by the whole code list, so a change to the code table
// also changes this text.
const std::string usage_golden = "Usage: /usr/bin/nrvmount [options]\n"
                                 "Options:\n"
                                 "\t-u,  --unmount     Unmount virtual disk.\n"
                                 "\t-f                 Force unmount.\n"
                                 "\t-v,  --version     Print program version.\n"
                                 "\t-h,  --help        Help.\n"
                                 "Return codes: \n" +
                                 code_list;

}  // namespace

TEST(ReturnCodes, TextsCycleAndList)
{
    // The codes are plain ints so that values outside the enum (5, 254, -1) can be cast in and
    // must read "Unknown error: N" rather than borrow a neighbour's text.
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {0, "Success"},          {1, "Invalid option"},       {2, "Session isn't open"},
        {3, "Access denied"},    {4, "Service error"},        {255, "The command was not executed for another reason"},
        {5, "Unknown error: 5"}, {254, "Unknown error: 254"}, {-1, "Unknown error: -1"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(nrvmount::retcode_to_string(static_cast<Retcode>(row.code)), row.text) << row.code;

    // 0 1 2 3 4 255 and back to 0; anything outside the table steps to 255.
    const std::vector<int> cycle{1, 2, 3, 4, 255, 0};
    // Prefix ++ walks only the table: from success, six steps give 1, 2, 3, 4, 255 and wrap to 0,
    // so 5 to 254 are skipped.
    Retcode code = Retcode::success;
    for (int want : cycle)
        EXPECT_EQ(static_cast<int>(++code), want);
    // 17 is not a listed code; ++ on it must land on other (255), not on 18.
    code = static_cast<Retcode>(17);
    EXPECT_EQ(++code, Retcode::other);

    // One "N - text" line per listed code, in table order with 255 last; the usage and code_list
    // both depend on this exact form.
    EXPECT_EQ(nrvmount::print_all_codes(), code_list);
}

TEST(Usage, GoldenText)
{
    EXPECT_EQ(nrvmount::usage_text("/usr/bin/nrvmount"), usage_golden);
    // Every option column is a tab and 19 characters wide.
    for (const char* column :
         {"\t-u,  --unmount     ", "\t-f                 ", "\t-v,  --version     ", "\t-h,  --help        "}) {
        // A tab plus 19 characters is 20 bytes, so the option descriptions start in one column;
        // widening one option name means padding all four.
        EXPECT_EQ(std::string(column).size(), 20u);
        EXPECT_THAT(usage_golden, HasSubstr(column));
    }
}

TEST(CommandLine, OptionsExitsAndOutput)
{
    const std::string program = "/usr/bin/nrvmount";
    // exit -1 means parsing finished and the run goes on; 0 means help or version was printed; 1
    // means a mistake was reported with the usage. "-f" alone still gives force_unmount with
    // unmount false, and the order of -u and -f does not matter. Flags read before an error stay
    // set: in {"one", "-u", "two"} unmount is true and only the first stray word is named.
    const struct {
        std::vector<std::string> args;
        int exit;
        bool unmount;
        bool force;
        nrvmount::Mode mode;
        std::string out;  // "*version*": the version text
        std::string err;
    } cases[] = {
        {{}, -1, false, false, nrvmount::Mode::mount, "", ""},
        {{"-u"}, -1, true, false, nrvmount::Mode::unmount, "", ""},
        {{"--unmount"}, -1, true, false, nrvmount::Mode::unmount, "", ""},
        {{"-f"}, -1, false, true, nrvmount::Mode::force_unmount, "", ""},
        {{"-u", "-f"}, -1, true, true, nrvmount::Mode::force_unmount, "", ""},
        {{"-f", "-u"}, -1, true, true, nrvmount::Mode::force_unmount, "", ""},
        {{"-uf"}, -1, true, true, nrvmount::Mode::force_unmount, "", ""},
        {{"-h"}, 0, false, false, nrvmount::Mode::mount, usage_golden, ""},
        {{"--help", "--bogus"}, 0, false, false, nrvmount::Mode::mount, usage_golden, ""},
        {{"-v", "--unmont"}, 0, false, false, nrvmount::Mode::mount, "*version*", ""},
        // A mistyped option does nothing and says so.
        {{"--unmont"},
         1,
         false,
         false,
         nrvmount::Mode::mount,
         usage_golden,
         program + ": unrecognized option '--unmont'\n"},
        {{"-u", "-x"}, 1, true, false, nrvmount::Mode::unmount, usage_golden, program + ": invalid option -- 'x'\n"},
        {{"mount"}, 1, false, false, nrvmount::Mode::mount, usage_golden, "Invalid option: mount\n"},
        {{"one", "-u", "two"}, 1, true, false, nrvmount::Mode::unmount, usage_golden, "Invalid option: one\n"},
    };
    for (const auto& c : cases) {
        // words owns the strings and argv points into them, so words must not grow or go out of
        // scope before parse_args returns; the closing nullptr matches the argv[argc] that a real
        // main receives.
        std::vector<std::string> words{program};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::string label = testing::PrintToString(c.args);

        // A fresh context each case, so no flag carries over from the previous row.
        nrvmount::AppContext context;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Both streams are captured before the call and read right after it, because parsing
        // prints the usage to stdout and the complaint to stderr.
        const int exit = nrvmount::parse_args(static_cast<int>(words.size()), argv.data(), context);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(exit, c.exit) << label;
        EXPECT_EQ(context.unmount, c.unmount) << label;
        EXPECT_EQ(context.force, c.force) << label;
        // The mode is only meaningful when the run would go on; after help, version or an error it
        // is not asserted.
        if (exit < 0) {
            EXPECT_EQ(nrvmount::mode_of(context), c.mode) << label;
        }
        if (c.out == "*version*") {
            // The version text holds build details that vary, so only its first line is pinned.
            EXPECT_THAT(out, testing::StartsWith(program + ": Build info\n")) << label;
        } else {
            EXPECT_EQ(out, c.out) << label;
        }
        EXPECT_EQ(err, c.err) << label;
    }
}

// What each reply means, and what the run then shows. A real proxy answers
// neither a bare refusal nor a failed exchange on demand: they are read
// here.
TEST(Replies, OutcomesAndReports)
{
    // The received category keeps the last converted message: one remote
    // error for the whole table.
    const std::error_code refused = make_error_code(err_code(8197, "Disk not created", "nrvctl"));
    // not_processed stands for an exchange that never got an answer, as opposed to refused, which
    // is an error record from the daemon.
    const std::error_code unserved = make_error_code(network_error::not_processed);
    const remote::reply user{reply_status(0), cast::to_vector<unsigned>(session_type::user)};
    const remote::reply admin{reply_status(0), cast::to_vector<unsigned>(session_type::admin)};
    const remote::reply done{reply_status(0), {}};
    // Status 1 with no payload is what GetReady answers for yes.
    const remote::reply ready{reply_status(1), {}};
    const remote::reply bare{reply_status(255), {}};
    // type_outcome gives success only when a status-0 reply carries the user kind; an admin
    // payload, an empty payload, status 1 or a refusal all read as access_denied, and only a
    // failed exchange reads as other. disk_outcome accepts statuses 0 and 1, turns 255 or a
    // refusal into service_error and a failed exchange into other.
    const struct {
        const char* name;
        remote::reply answer;
        std::error_code ec;
        Retcode type;
        Retcode disk;
    } cases[] = {
        {"a user's session, success", user, {}, Retcode::success, Retcode::success},
        {"an administrator's session", admin, {}, Retcode::access_denied, Retcode::success},
        {"success without payload", done, {}, Retcode::access_denied, Retcode::success},
        // GetReady's yes.
        {"true", ready, {}, Retcode::access_denied, Retcode::success},
        {"bare refusal", bare, {}, Retcode::access_denied, Retcode::service_error},
        {"error record", bare, refused, Retcode::access_denied, Retcode::service_error},
        {"failed exchange", bare, unserved, Retcode::other, Retcode::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nrvmount::type_outcome(c.answer, c.ec), c.type) << c.name;
        EXPECT_EQ(nrvmount::disk_outcome(c.answer, c.ec), c.disk) << c.name;
    }

    // The daemon's own text is shown only for service_error and other; access_denied and
    // session_not_open print their fixed line whatever ec holds, and service_error without ec
    // falls back to "Error: Service error".
    const struct {
        Retcode code;
        std::error_code ec;
        std::string err;
    } reports[] = {
        {Retcode::service_error, refused, "Service error: Disk not created\n"},
        {Retcode::service_error, {}, "Error: Service error\n"},
        {Retcode::access_denied, refused, "Error: Access denied\n"},
        {Retcode::session_not_open, unserved, "Error: Session isn't open\n"},
        {Retcode::other, unserved, "The command was not executed for another reason: " + unserved.message() + "\n"},
    };
    for (const auto& r : reports) {
        // Captured per row so each report is compared on its own.
        testing::internal::CaptureStderr();
        nrvmount::report(r.code, r.ec);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err) << static_cast<int>(r.code);
    }
}
