/*
 * Holds nrvmkuser's exit codes and their texts in one ordered table. The retcodes helpers use it
 * for a code's text, the next code in the cycle and the help listing.
 */
#include <array>
#include <cstdio>

#include "client/program.h"
#include "client/retcodes.h"
#include "foundation/i18n.h"
#include "nrvmkuser.h"

namespace nrvmkuser {

namespace {

// In the order operator++ walks them.
constexpr std::array<retcodes::row, 11> codes{{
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
}};

}  // namespace

// A value not in the table gives "Unknown error: " and its number, for example 10.
std::string retcode_to_string(retcode code)
{
    return retcodes::text(codes, static_cast<int>(code));
}

// Steps in table order, so 9 goes to 255 and 255 wraps back to 0.
retcode& operator++(retcode& code)
{
    code = static_cast<retcode>(retcodes::next(codes, static_cast<int>(code)));
    return code;
}

// "Return codes: " followed by "\n<number> - <text>" for each row.
std::string print_all_codes()
{
    return retcodes::all_codes(codes);
}

void print_message(const std::string& text)
{
    std::fprintf(stdout, "%s\n", text.c_str());
}

}  // namespace nrvmkuser

namespace info {

const char* description()
{
    return foundation::tr(
        "Registers the nrvlinux user from a crypto container.\nUse nrvkey to get a crypto container.");
}

}  // namespace info
