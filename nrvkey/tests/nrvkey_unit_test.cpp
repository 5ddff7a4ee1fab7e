/*
 * Tests nrvkey's return-code table and its default container path. For each code it checks the
 * text, the walk of operator++ in table order, and the help list built from the same rows. It also
 * checks the text given to numbers outside the table and how container_in joins a directory with
 * the file name container.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nrvkey.h"

using nrvkey::retcode;

TEST(ReturnCodes, TextsCycleAndHelpList)
{
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {0, "Success"},
        {1, "Invalid option"},
        {2, "Filepath isn't specified"},
        {3, "Filepath is specified incorrectly or the parent directory doesn't exist"},
        {4, "crypto plugin error"},
        {5, "Session isn't open"},
        {6, "Access denied"},
        {7, "Password mismatch or empty"},
        {8, "No access to Norvale service"},
        {9, "System error"},
        {10, "Service error"},
        {255, "The command was not executed for another reason"},
    };
    std::string list = "Return codes: ";
    retcode walked = retcode::success;
    for (const auto& row : rows) {
        EXPECT_EQ(nrvkey::retcode_to_string(static_cast<retcode>(row.code)), row.text);
        EXPECT_EQ(static_cast<int>(walked), row.code);
        // The twelve rows make twelve steps, and the step taken from 255 must wrap back to
        // success.
        ++walked;
        list += "\n" + std::to_string(row.code) + " - " + row.text;
    }
    EXPECT_EQ(walked, retcode::success);
    // The help list is "Return codes: " followed by one "code - text" line per row, in table
    // order.
    EXPECT_EQ(nrvkey::print_all_codes(), list);
    // A number between rows, one above the table and a negative one all get the generic text
    // carrying the number itself.
    for (int unknown : {11, 254, -1})
        EXPECT_EQ(nrvkey::retcode_to_string(static_cast<retcode>(unknown)),
                  "Unknown error: " + std::to_string(unknown));
}

// Trailing slashes are collapsed, so "keys///" gives the same file as "keys", and the root gives
// "/container" rather than "//container".
TEST(FileOption, ContainerInsideADirectory)
{
    const struct {
        const char* directory;
        const char* file;
    } cases[] = {
        {"/home/admin/keys", "/home/admin/keys/container"},
        {"/home/admin/keys///", "/home/admin/keys/container"},
        {"/", "/container"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nrvkey::container_in(c.directory), c.file) << c.directory;
}
