// The return-code table of nrvrmuser and the list its help shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client_error.h"
#include "nrvrmuser.h"
#include "session/network_error.h"
#include "session/reply.h"

using nrvrmuser::Retcode;

// Checks one table three ways: each code's text, the order ++ steps through, and the help's
// listing.
TEST(ReturnCodes, TextsCycleAndList)
{
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {0, "Success"},
        {1, "Invalid option"},
        {2, "User not found"},
        {3, "Username is empty"},
        {4, "Session isn't open"},
        {5, "Service error"},
        {255, "The command was not executed for another reason"},
        {6, "Unknown error: 6"},
        {1029, "Unknown error: 1029"},
    };
    // Codes 6 and 1029 are outside the table and come back as "Unknown error: " followed by the
    // number.
    for (const auto& row : rows)
        EXPECT_EQ(nrvrmuser::retcode_to_string(static_cast<Retcode>(row.code)), row.text) << row.code;

    // From success, ++ follows the table's listed order: 1 to 5, then 255, then back to 0.
    const std::vector<int> cycle{1, 2, 3, 4, 5, 255, 0};
    Retcode code = Retcode::success;
    for (int want : cycle)
        EXPECT_EQ(static_cast<int>(++code), want);
    // A code outside the table steps to other (255), not to a neighbouring number.
    code = static_cast<Retcode>(6);
    EXPECT_EQ(++code, Retcode::other);

    // The listing ends without a line break after its last row.
    EXPECT_EQ(nrvrmuser::print_all_codes(), "Return codes: \n"
                                            "0 - Success\n"
                                            "1 - Invalid option\n"
                                            "2 - User not found\n"
                                            "3 - Username is empty\n"
                                            "4 - Session isn't open\n"
                                            "5 - Service error\n"
                                            "255 - The command was not executed for another reason");
}

TEST(Question, QuotesTheName)
{
    EXPECT_EQ(nrvrmuser::question("alice"), "Delete user \"alice\"");
}

TEST(Replies, OutcomesAndReports)
{
    // The err_code is a peer's error record carrying its message; not_processed is an exchange
    // that got no answer at all.
    const std::error_code refused = make_error_code(err_code(8211, "User doesn't exist", "nrvctl"));
    const std::error_code unserved = make_error_code(network_error::not_processed);
    // Status 0 is the removal; 255 with no error record is a refusal with nothing to quote,
    // reported as "Error: Service error".
    const remote::reply done{reply_status(0), {}};
    const remote::reply bare{reply_status(255), {}};
    const struct {
        const char* name;
        remote::reply answer;
        std::error_code ec;
        Retcode code;
        std::string err;
    } cases[] = {
        {"removed", done, {}, Retcode::success, ""},
        {"bare refusal", bare, {}, Retcode::service_error, "Error: Service error\n"},
        {"error record", bare, refused, Retcode::service_error, "Service error: User doesn't exist\n"},
        {"failed exchange", bare, unserved, Retcode::other,
         "The command was not executed for another reason: " + unserved.message() + "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nrvrmuser::remove_outcome(c.answer, c.ec), c.code) << c.name;
        // Only failures are reported, so the success case skips the stderr check.
        if (c.code == Retcode::success)
            continue;
        testing::internal::CaptureStderr();
        nrvrmuser::report(c.code, c.ec);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
    }
}
