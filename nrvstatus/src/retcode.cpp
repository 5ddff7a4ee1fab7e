/*
 * Backs nrvstatus's return codes with one five-row table shared by the text lookup, the increment
 * and the help listing. Also writes messages to standard output and gives the help's description.
 */
#include <array>
#include <cstdio>

#include "client/program.h"
#include "client/retcodes.h"
#include "foundation/i18n.h"
#include "nrvstatus.h"

namespace nrvstatus {

namespace {

// In the order operator++ walks them; the "other reason" is 4 here, not 255.
constexpr std::array<retcodes::row, 5> codes{{
    {0, "Success"},
    {1, "Invalid option"},
    {2, "Session isn't open"},
    {3, "Service error"},
    {4, "The command was not executed for another reason"},
}};

}  // namespace

std::string retcode_to_string(retcode code)
{
    return retcodes::text(codes, static_cast<int>(code));
}

retcode& operator++(retcode& code)
{
    // The next code is whatever retcodes::next gives for the current integer in this table.
    code = static_cast<retcode>(retcodes::next(codes, static_cast<int>(code)));
    return code;
}

std::string print_all_codes()
{
    return retcodes::all_codes(codes);
}

void print_message(const std::string& text)
{
    // Each message ends with a line break; println writes only the break, to separate blocks.
    std::fprintf(stdout, "%s\n", text.c_str());
}

void println()
{
    std::fputc('\n', stdout);
}

}  // namespace nrvstatus

namespace info {

const char* description()
{
    return foundation::tr(
        "For a user, displays his entry data.\nFor an admin, lists of admins and users are displayed.");
}

}  // namespace info
