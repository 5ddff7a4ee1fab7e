/*
 * Keeps each exit code's text in one table that three functions share: the text lookup, the
 * stepping of operator++ and the listing of every code in the help, so a new code needs one new
 * row. The context's destructor, the message printer and the program description live here too.
 */
#include <array>
#include <cstdio>

#include "client/program.h"
#include "client/retcodes.h"
#include "foundation/i18n.h"
#include "foundation/secret.h"
#include "nrvkey.h"

namespace nrvkey {

namespace {

// In the order operator++ walks them.
constexpr std::array<retcodes::row, 12> codes{{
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
}};

}  // namespace

std::string retcode_to_string(retcode code)
{
    return retcodes::text(codes, static_cast<int>(code));
}

retcode& operator++(retcode& code)
{
    // Steps by the table's row order, not by value: from 10 the next code is 255.
    code = static_cast<retcode>(retcodes::next(codes, static_cast<int>(code)));
    return code;
}

std::string print_all_codes()
{
    return retcodes::all_codes(codes);
}

AppContext::~AppContext()
{
    // Clears the password before the string releases its memory.
    foundation::wipe(password);
}

void print_message(const std::string& text)
{
    std::fprintf(stdout, "%s\n", text.c_str());
}

}  // namespace nrvkey

namespace info {

const char* description()
{
    return foundation::tr(
        "Generates a crypto container with the password 'pass'.\nThe container is required for user registration.\n"
        "Use nrvmkuser to register a user");
}

}  // namespace info
