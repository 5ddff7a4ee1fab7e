/*
 * Maps nrvrmuser's exit codes to their texts through one table of rows that the retcodes helpers
 * read. The helpers look up a code's text, step to the next code, and list all codes for the help.
 * The file also holds the plain stdout printer and the program's description.
 */
#include <array>
#include <cstdio>

#include "client/program.h"
#include "client/retcodes.h"
#include "foundation/i18n.h"
#include "nrvrmuser.h"

namespace nrvrmuser {

namespace {

// In the order operator++ walks them.
constexpr std::array<retcodes::row, 7> codes{{
    {0, "Success"},
    {1, "Invalid option"},
    {2, "User not found"},
    {3, "Username is empty"},
    {4, "Session isn't open"},
    {5, "Service error"},
    {255, "The command was not executed for another reason"},
}};

}  // namespace

std::string retcode_to_string(Retcode code)
{
    return retcodes::text(codes, static_cast<int>(code));
}

Retcode& operator++(Retcode& code)
{
    // Steps through the table's order rather than adding one, so after service_error (5) the next
    // code is other (255).
    code = static_cast<Retcode>(retcodes::next(codes, static_cast<int>(code)));
    return code;
}

std::string print_all_codes()
{
    return retcodes::all_codes(codes);
}

void print_message(const std::string& text)
{
    std::fprintf(stdout, "%s\n", text.c_str());
}

}  // namespace nrvrmuser

namespace info {

const char* description()
{
    // Translated through foundation::tr, like the code texts above.
    return foundation::tr(
        "Removes a registered nrvlinux user.\nThe workstation account and the user's virtual disk are kept.");
}

}  // namespace info
