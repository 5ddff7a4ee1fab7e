// Goldens of the table printer, worked out by hand from its width and
// centring rules.
#include "printer/printer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using two_columns = printer<std::string, std::string>;
using one_column = printer<std::string>;

TEST(Printer, AdminsTableOfOneRow)
{
    // Widths 10 and 19, table width 1 + 13 + 22 = 36; "Admin name" fills
    // its column, "UCC creation date" is 2 short and gets 1 + 1 on each side.
    two_columns table({"Admin name", "UCC creation date"}, 1);
    table.add_row("alice", "2026-01-02 03:04:05");
    const std::string rule(36, '-');
    // In the body, "alice" is padded to the first column's 10, and the date fills the second
    // column's 19 exactly, with only the margins around it.
    EXPECT_EQ(table.print(), rule +
                                 "\n"
                                 "| Admin name |  UCC creation date  |\n" +
                                 rule +
                                 "\n"
                                 "| alice      | 2026-01-02 03:04:05 |\n" +
                                 rule + "\n");
}

TEST(Printer, NoRowsGivesRuleHeaderRuleRule)
{
    two_columns table({"Admin name", "UCC creation date"}, 1);
    // With no rows the columns keep the header widths, 10 and 17, so the width is 1 + 13 + 20 =
    // 34; the body is empty, so the closing rule comes straight after the header's rule.
    const std::string rule(34, '-');
    EXPECT_EQ(table.print(), rule + "\n| Admin name | UCC creation date |\n" + rule + "\n" + rule + "\n");
}

TEST(Printer, WideCellWidensTheColumnAndTheOddRemainderGoesRight)
{
    // "abcde" makes the column 5 wide; "ab" is 3 short: 1 + margin on the
    // left, 2 + margin on the right.
    one_column table({"ab"}, 1);
    table.add_row("abcde");
    table.add_row("x");
    // The width is 1 + 5 + 2 * 1 + 1 = 9; "x" is left-aligned in the 5-wide field, so four spaces
    // follow it before the margin.
    EXPECT_EQ(table.print(), "---------\n"
                             "|  ab   |\n"
                             "---------\n"
                             "| abcde |\n"
                             "| x     |\n"
                             "---------\n");
}

TEST(Printer, RowsKeepTheirOrderAndTheTableRendersAgain)
{
    one_column table({"n"}, 1);
    table.add_row("b");
    table.add_row("a");
    const std::string first = table.print();
    EXPECT_EQ(first, "-----\n| n |\n-----\n| b |\n| a |\n-----\n");
    // Each print sizes the columns again from scratch, so rendering an unchanged table a second
    // time gives the same text.
    EXPECT_EQ(table.print(), first);
}

TEST(Printer, DisplayWidths)
{
    const struct {
        const char* name;
        std::string text;
        std::int32_t width;
    } cases[] = {
        {"empty", "", 0},
        {"ascii", "alice", 5},
        {"cyrillic, 8 bytes", "\xd0\x90\xd0\xbd\xd0\xbd\xd0\xb0", 4},
        {"outside the BMP, 4 bytes", "\xf0\x9f\x98\x80", 2},
        {"mixed", "a\xc3\xa9z", 3},
        {"invalid UTF-8: its bytes",
         "a\xff\xfe"
         "b",
         4},
        {"truncated sequence: its bytes", "\xd0", 1},
    };
    // Both entry points must agree: get_data_size hands a std::string cell over unchanged and
    // measures it with get_row_size.
    for (const auto& c : cases) {
        EXPECT_EQ(one_column::get_row_size(c.text), c.width) << c.name;
        EXPECT_EQ(one_column::get_data_size(c.text), c.width) << c.name;
    }
}

TEST(Printer, MultibyteCellsArePaddedByTheirDisplayWidth)
{
    const std::string anna = "\xd0\x90\xd0\xbd\xd0\xbd\xd0\xb0";  // 4 Cyrillic letters
    const std::string smile = "\xf0\x9f\x98\x80";                 // width 2
    const std::string broken = "\xff\xfe";                        // width 2, its bytes
    one_column table({"Name"}, 1);
    table.add_row(anna);
    table.add_row(smile);
    table.add_row(broken);
    // The column is 4 wide. print_cell widens the byte-counted field by bytes minus width, so the
    // 8-byte cell gets setw(8) and no padding. The 4-byte, width-2 cell gets setw(6), and the 2
    // invalid bytes get setw(4); each is padded by 2 spaces before the margin's one.
    EXPECT_EQ(table.print(), "--------\n"
                             "| Name |\n"
                             "--------\n"
                             "| " +
                                 anna +
                                 " |\n"
                                 "| " +
                                 smile +
                                 "   |\n"
                                 "| " +
                                 broken +
                                 "   |\n"
                                 "--------\n");
}

TEST(Printer, CyrillicHeaderIsCentredByItsWidth)
{
    // "Имя": 3 letters, 6 bytes; the column is 5 wide.
    one_column table({"\xd0\x98\xd0\xbc\xd1\x8f"}, 1);
    table.add_row("alice");
    // The header is centred by its 3 characters, not its 6 bytes: left = (5 - 3) / 2 + 1 = 2 and
    // right = 5 + 2 - 3 - 2 = 2.
    EXPECT_EQ(table.print(), "---------\n"
                             "|  \xd0\x98\xd0\xbc\xd1\x8f  |\n"
                             "---------\n"
                             "| alice |\n"
                             "---------\n");
}

}  // namespace
