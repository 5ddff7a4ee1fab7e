// The return-code table, the usage text and the command line of nrvclose,
// without a bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client_error.h"
#include "nrvclose.h"
#include "session/network_error.h"
#include "session/reply.h"

using nrvclose::retcode;
using testing::HasSubstr;

namespace {

// The exact output expected of print_all_codes: codes in cycle order from 0, each as the number, "
// - ", its text and a newline.
const std::string code_list = "0 - Success\n"
                              "1 - Invalid option\n"
                              "2 - Session isn't open\n"
                              "3 - Service error\n"
                              "255 - The command was not executed for another reason\n";

// The usage text ends with the same code list, after a "Return codes: " line that keeps its
// trailing space.
const std::string usage_golden = "Usage: ./nrvclose [options]\n"
                                 "Options:\n"
                                 "\t-v,  --version      Print program version.\n"
                                 "\t-h,  --help         Help.\n"
                                 "Return codes: \n" +
                                 code_list;

}  // namespace

TEST(ReturnCodes, TextsCycleAndList)
{
    // Unknown numbers are included: 4 and 256 both fall outside the enum and must read as "Unknown
    // error: N".
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {0, "Success"},
        {1, "Invalid option"},
        {2, "Session isn't open"},
        {3, "Service error"},
        {255, "The command was not executed for another reason"},
        {4, "Unknown error: 4"},
        {256, "Unknown error: 256"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(nrvclose::retcode_to_string(static_cast<retcode>(row.code)), row.text) << row.code;

    // Increment walks success, invalid_option, session_not_open, service_error, other, and wraps
    // from other back to success.
    const std::vector<int> cycle{1, 2, 3, 255, 0};
    retcode code = retcode::success;
    for (int want : cycle)
        EXPECT_EQ(static_cast<int>(++code), want);
    // A value outside the enum, such as 4, steps to other.
    code = static_cast<retcode>(4);
    EXPECT_EQ(++code, retcode::other);

    EXPECT_EQ(nrvclose::print_all_codes(), code_list);
}

TEST(Usage, GoldenText)
{
    EXPECT_EQ(nrvclose::usage_text("./nrvclose"), usage_golden);
    // One character wider than nrvmount's: a tab and 20.
    for (const char* column : {"\t-v,  --version      ", "\t-h,  --help         "}) {
        // Each option column is 21 characters wide, a tab plus 20, so the descriptions line up.
        EXPECT_EQ(std::string(column).size(), 21u);
        EXPECT_THAT(usage_golden, HasSubstr(column));
    }
}

TEST(CommandLine, OptionsExitsAndOutput)
{
    const std::string program = "./nrvclose";
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string out;  // "*version*": the version text
        std::string err;
    } cases[] = {
        {{}, -1, "", ""},
        {{"-h"}, 0, usage_golden, ""},
        {{"--version"}, 0, "*version*", ""},
        {{"-v", "--bogus"}, 0, "*version*", ""},
        {{"--bogus"}, 1, usage_golden, program + ": unrecognized option '--bogus'\n"},
        {{"-u"}, 1, usage_golden, program + ": invalid option -- 'u'\n"},
        {{"now"}, 1, usage_golden, "Invalid option: now\n"},
    };
    for (const auto& c : cases) {
        // Builds argv the way main receives it: the program name first and a terminating null. The
        // strings in words outlive the call, so the data() pointers stay valid.
        std::vector<std::string> words{program};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::string label = testing::PrintToString(c.args);

        // Both streams are captured around the single call, so the parser's own diagnostics and
        // the usage text are compared exactly.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int exit = nrvclose::parse_args(static_cast<int>(words.size()), argv.data());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(exit, c.exit) << label;
        if (c.out == "*version*") {
            EXPECT_THAT(out, testing::StartsWith(program + ": Build info\n")) << label;
        } else {
            EXPECT_EQ(out, c.out) << label;
        }
        EXPECT_EQ(err, c.err) << label;
    }
}

// Only an accepted Close counts as success, the one answer after which the
// desktop is told that the session ends. A real proxy does not refuse Close
// on demand: the refusals are read here.
TEST(Replies, OutcomesAndReports)
{
    // refused stands for an error record from the service with its own message; unserved stands
    // for an exchange that failed.
    const std::error_code refused = make_error_code(err_code(8192, "Session is not open", "nrvctl"));
    const std::error_code unserved = make_error_code(network_error::not_processed);
    // done has status 0 and no payload; bare has status 255 with no error record attached.
    const remote::reply done{reply_status(0), {}};
    const remote::reply bare{reply_status(255), {}};
    const struct {
        const char* name;
        remote::reply answer;
        std::error_code ec;
        retcode code;
        std::string err;
    } cases[] = {
        {"accepted", done, {}, retcode::success, ""},
        {"bare refusal", bare, {}, retcode::service_error, "Error: Service error\n"},
        {"error record", bare, refused, retcode::service_error, "Service error: Session is not open\n"},
        {"failed exchange", bare, unserved, retcode::other,
         "The command was not executed for another reason: " + unserved.message() + "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nrvclose::close_outcome(c.answer, c.ec), c.code) << c.name;
        // An accepted Close prints nothing through report, so only the failing cases check the
        // text on standard error.
        if (c.code == retcode::success)
            continue;
        testing::internal::CaptureStderr();
        nrvclose::report(c.code, c.ec);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
    }
}
