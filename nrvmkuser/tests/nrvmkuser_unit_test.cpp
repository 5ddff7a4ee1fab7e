/*
 * Tests the parts of nrvmkuser that need no bus: the exit-code table, how the --file callback
 * resolves and refuses paths, and how add_outcome turns a proxy reply into a code and printed
 * output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/client_error.h"
#include "nrvmkuser.h"
#include "session/network_error.h"

namespace fs = std::filesystem;
using nrvmkuser::retcode;

// Checks each code's text, the order operator++ walks, the wrap after the last code, the help list
// and the text for unknown values.
TEST(ReturnCodes, TextsCycleAndHelpList)
{
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {0, "Success"},
        {1, "Invalid option"},
        {2, "User not found"},
        {3, "Unable to create a user for yourself"},
        {4, "Username isn't specified"},
        {5, "Filepath isn't specified"},
        {6, "Filepath is specified incorrectly or the parent directory doesn't exist"},
        {7, "Session isn't open"},
        {8, "Session isn't open or unsafe"},
        {9, "Service error"},
        {255, "The command was not executed for another reason"},
    };
    // Builds the exact string print_all_codes must return, one "\n<n> - <text>" per row.
    std::string list = "Return codes: ";
    retcode walked = retcode::success;
    for (const auto& row : rows) {
        EXPECT_EQ(nrvmkuser::retcode_to_string(static_cast<retcode>(row.code)), row.text);
        EXPECT_EQ(static_cast<int>(walked), row.code);
        ++walked;
        list += "\n" + std::to_string(row.code) + " - " + row.text;
    }
    // Eleven steps from 0 pass 255 and wrap back to success.
    EXPECT_EQ(walked, retcode::success);
    EXPECT_EQ(nrvmkuser::print_all_codes(), list);
    // Values outside the table, negative ones included, fall through to the unknown-error text.
    for (int unknown : {10, 254, -1})
        EXPECT_EQ(nrvmkuser::retcode_to_string(static_cast<retcode>(unknown)),
                  "Unknown error: " + std::to_string(unknown));
}

// The path sent to the daemon, which opens it as root: always absolute,
// and a regular file when sent.
TEST(FileOption, PathSentForEachForm)
{
    // mkdtemp fills in the X's in place, so pattern becomes the directory's name.
    char pattern[] = "/tmp/nrvmkuser-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    fs::create_directories(dir + "/sub");
    std::ofstream(dir + "/c") << "container";
    // GLib reads HOME once, at its first use in the process.
    ::setenv("HOME", dir.c_str(), 1);
    const std::string saved_cwd = fs::current_path();
    // Relative values now resolve against dir/sub, so "../c" gives dir/c.
    fs::current_path(dir + "/sub");

    const struct {
        std::string value;
        std::string path;   // what is sent, or empty when refused
        std::string error;  // the refusal
    } cases[] = {
        {dir + "/c", dir + "/c", ""},
        // Absolute values are sent as they are.
        {dir + "/sub/../c", dir + "/sub/../c", ""},
        {"../c", dir + "/c", ""},
        {"./../sub/../c", dir + "/c", ""},
        {"~/c", dir + "/c", ""},
        {"~/sub/../c", dir + "/sub/../c", ""},
        {"~", "", "\"" + dir + "\": The file is not a regular"},
        {"~c", "", "\"" + dir + "/sub/~c\": " + std::generic_category().message(ENOENT)},
        {"../sub", "", "\"" + dir + "/sub\": The file is not a regular"},
        {"missing", "", "\"" + dir + "/sub/missing\": " + std::generic_category().message(ENOENT)},
    };
    for (const auto& c : cases) {
        // Each case starts with a fresh context, so a refused value can be shown to leave the path
        // empty.
        nrvmkuser::AppContext context;
        GError* error = nullptr;
        const bool taken = nrvmkuser::parse_filepath("--file", c.value.c_str(), &context, &error) != FALSE;
        EXPECT_EQ(taken, !c.path.empty()) << c.value;
        EXPECT_EQ(context.path, c.path) << c.value;
        if (error != nullptr) {
            EXPECT_EQ(error->domain, G_FILE_ERROR);
            // The callback gives every refusal code 2 in the file-error domain.
            EXPECT_EQ(error->code, 2);
            EXPECT_EQ(error->message, c.error) << c.value;
            g_error_free(error);
        } else {
            EXPECT_EQ(c.error, "") << c.value;
        }
    }
    // The old working directory is restored before the tree is removed, so the process is not left
    // in a deleted directory.
    fs::current_path(saved_cwd);
    fs::remove_all(dir);
}

// What a real proxy does not answer: a bare failure is no registration.
TEST(AddReply, Table)
{
    const struct {
        const char* name;
        remote::reply answer;
        std::error_code ec;
        retcode code;
        const char* out;
        const char* err;
    } cases[] = {
        {"success", {reply_status(0), {}}, {}, retcode::success, "Success\n", ""},
        {"bare failure",
         {reply_status(255), {}},
         {},
         retcode::other,
         "",
         "Error: The command was not executed for another reason\n"},
        {"error record",
         {reply_status(255), {}},
         make_error_code(err_code(8212, "User exists", "nrvctl")),
         retcode::service_error,
         "",
         "Service error: User exists\n"},
        {"transport",
         {reply_status(255), {}},
         make_error_code(network_error::not_processed),
         retcode::other,
         "",
         nullptr},
    };
    for (const auto& c : cases) {
        // add_outcome prints its verdict, so both streams are captured around each call.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(nrvmkuser::add_outcome(c.answer, c.ec), c.code) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();
        // A null err marks the transport case: its message comes from the network error, so only
        // the prefix is checked.
        if (c.err != nullptr)
            EXPECT_EQ(err, c.err) << c.name;
        else
            EXPECT_THAT(err, testing::StartsWith("The command was not executed for another reason: ")) << c.name;
    }
}
