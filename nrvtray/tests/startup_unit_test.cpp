// The tray's return codes, its command line and how it tells whether a
// person at a terminal reads its reports; no bus, no display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "startup.h"
#include "testsupport/scoped_env.h"

using nrvtest::scoped_env;
using nrvtray::Retcode;
using testing::StartsWith;

namespace {

// The list that print_all_codes must return: one "code - text" line per return code in ascending
// order, with 255 last; usage_golden embeds it, so changing one text breaks both checks.
const std::string code_list = "0 - Success\n"
                              "1 - Invalid option\n"
                              "2 - No access to Norvale service\n"
                              "3 - Session not open\n"
                              "4 - Session isn't established\n"
                              "5 - Access denied\n"
                              "6 - Spawn failure\n"
                              "7 - Not enough memory\n"
                              "8 - Already launched\n"
                              "255 - The command was not executed for another reason\n";

// The help text expected for the program name "./nrvtray", which usage_text puts after "Usage: ";
// parse_args prints this same text for -h and --help and after each bad argument.
const std::string usage_golden = "Usage: ./nrvtray\n"
                                 "Options:\n"
                                 "\t-v,  --version      Print program version.\n"
                                 "\t-h,  --help         Help.\n"
                                 "Return codes: \n" +
                                 code_list;

}  // namespace

TEST(ReturnCodes, TextsCycleAndList)
{
    // Each known code maps to a fixed text, and any other value, including -1 and 254, yields
    // "Unknown error: " followed by the number.
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {0, "Success"},
        {1, "Invalid option"},
        {2, "No access to Norvale service"},
        {3, "Session not open"},
        {4, "Session isn't established"},
        {5, "Access denied"},
        {6, "Spawn failure"},
        {7, "Not enough memory"},
        {8, "Already launched"},
        {255, "The command was not executed for another reason"},
        {9, "Unknown error: 9"},
        {-1, "Unknown error: -1"},
        {254, "Unknown error: 254"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(nrvtray::retcode_to_string(static_cast<Retcode>(row.code)), row.text) << row.code;

    // Prefix ++ on Retcode steps through the known codes: from success it goes 1 to 8, then jumps
    // to 255, then wraps to 0, so ten steps bring it back to success.
    const std::vector<int> cycle{1, 2, 3, 4, 5, 6, 7, 8, 255, 0};
    Retcode code = Retcode::success;
    for (const int want : cycle)
        EXPECT_EQ(static_cast<int>(++code), want);
    // A value outside the known codes, such as 9, 42 or -1, steps to other (255) rather than to
    // the next integer.
    for (const int stray : {9, 42, -1}) {
        code = static_cast<Retcode>(stray);
        EXPECT_EQ(++code, Retcode::other) << stray;
    }

    EXPECT_EQ(nrvtray::print_all_codes(), code_list);
    EXPECT_EQ(nrvtray::usage_text("./nrvtray"), usage_golden);
}

TEST(CommandLine, OptionsExitsAndOutput)
{
    const std::string program = "./nrvtray";
    // An exit of -1 means parse_args lets the program go on; 0 means it printed help or version
    // and the run ends with success; 1 means a bad argument, matching the invalid-option code.
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string out;  // "*version*": the version text
        std::string err;
    } cases[] = {
        {{}, -1, "", ""},
        {{"-h"}, 0, usage_golden, ""},
        {{"--help"}, 0, usage_golden, ""},
        {{"-v"}, 0, "*version*", ""},
        {{"--version", "foo"}, 0, "*version*", ""},
        // A mistyped option starts nothing and is no success.
        {{"-x"}, 1, usage_golden, program + ": invalid option -- 'x'\n"},
        {{"--exit"}, 1, usage_golden, program + ": unrecognized option '--exit'\n"},
        {{"foo"}, 1, usage_golden, "Invalid option: foo\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{program};
        words.insert(words.end(), c.args.begin(), c.args.end());
        // parse_args takes a C-style argv, so the pointers point into words, which must outlive
        // the call, and the array ends with nullptr as main's argv does.
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::string label = testing::PrintToString(c.args);

        // Both streams are captured around this call alone, so only what parse_args writes is
        // compared: on a bad option the usage goes to standard output and the reason to standard
        // error.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int exit = nrvtray::parse_args(static_cast<int>(words.size()), argv.data());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(exit, c.exit) << label;
        // The version text is checked only by its start, the program name followed by ": Build
        // info".
        if (c.out == "*version*")
            EXPECT_THAT(out, StartsWith(program + ": Build info\n")) << label;
        else
            EXPECT_EQ(out, c.out) << label;
        EXPECT_EQ(err, c.err) << label;
    }
}

TEST(Terminal, DumbWithoutTerminal)
{
    using value = std::optional<std::string>;
    // The expected rule: dumb only when TERM is "dumb", or when TERM is unset and SHLVL is exactly
    // "0"; an empty TERM still counts as set, and an empty SHLVL is not "0".
    const struct {
        value term;
        value shlvl;
        bool dumb;
    } cases[] = {
        {"dumb", std::nullopt, true},
        // TERM decides whenever it is set.
        {"dumb", "1", true},
        {"xterm", "0", false},
        {"", "0", false},
        {std::nullopt, "0", true},
        {std::nullopt, "1", false},
        {std::nullopt, "", false},
        {std::nullopt, std::nullopt, false},
    };
    // Each case sets, or for nullopt unsets, TERM and SHLVL through scoped_env objects that live
    // only for this iteration.
    for (const auto& c : cases) {
        const scoped_env term("TERM", c.term);
        const scoped_env shlvl("SHLVL", c.shlvl);
        EXPECT_EQ(nrvtray::is_dumb(), c.dumb) << c.term.value_or("(unset)") << " " << c.shlvl.value_or("(unset)");
    }
}
