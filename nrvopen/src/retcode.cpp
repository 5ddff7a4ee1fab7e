/*
 * Maps each return code to its message through one table whose row order also drives stepping from
 * code to code. retcode_to_string looks a code up in that table, operator++ advances to the
 * following row's value and print_all_codes renders the whole table. AppContext's destructor wipes
 * its password, and info::description gives the translated tool description.
 */
#include <array>

#include "client/program.h"
#include "client/retcodes.h"
#include "foundation/i18n.h"
#include "foundation/secret.h"
#include "nrvopen.h"

namespace nrvopen {

namespace {

// In the order operator++ walks them.
constexpr std::array<retcodes::row, 14> codes{{
    {0, "Success"},
    {1, "Invalid option"},
    {2, "Invalid configuration"},
    {3, "Password is empty"},
    {4, "The entered user's name doesn't match the session user name"},
    {5, "Invalid password or username"},
    {6, "Session is already open"},
    {7, "Session isn't open"},
    {8, "Unable to generate a Random sequence"},
    {9, "Unable to initialize a crypto plugin"},
    {10, "System isn't initialized"},
    {11, "Service error"},
    {12, "The \"nrvui\" package is not installed"},
    {255, "The command was not executed for another reason"},
}};

}  // namespace

std::string retcode_to_string(retcode code)
{
    return retcodes::text(codes, static_cast<int>(code));
}

retcode& operator++(retcode& code)
{
    // The next value comes from the table rather than from adding one, so the walk follows the
    // rows as listed.
    code = static_cast<retcode>(retcodes::next(codes, static_cast<int>(code)));
    return code;
}

std::string print_all_codes()
{
    return retcodes::all_codes(codes);
}

AppContext::~AppContext()
{
    // The stored password is wiped before the context's memory is released.
    foundation::wipe(password);
}

}  // namespace nrvopen

namespace info {

const char* description()
{
    return foundation::tr("Opens a user or admin session.\nTo close the session use 'nrvclose'");
}

}  // namespace info
