/*
 * Holds the table of exit codes and their texts, and the helpers built on it. retcode_to_string
 * looks a code up, operator++ steps through the table's row order, and print_all_codes renders the
 * whole table for the help description. The file also defines AppContext's destructor, which wipes
 * the administrator's password. It defines the one-line stdout printer and the translated program
 * description as well.
 */
#include <array>
#include <cstdio>

#include "client/printing.h"
#include "client/program.h"
#include "client/retcodes.h"
#include "foundation/i18n.h"
#include "foundation/secret.h"
#include "nrvinit.h"

namespace nrvinit {

namespace {

// In the order operator++ walks them.
constexpr std::array<retcodes::row, 28> codes{{
    {0, "Success"},
    {1, "Invalid option"},
    {2, "Invalid parameters"},
    {3, "Operation not defined"},
    {4, "System is already initialized"},
    {5, "System isn't initialized"},
    {6, "Unable to initialize a system"},
    {7, "Couldn't cleanup because service is running"},
    {8, "Password mismatch or empty"},
    {9, "Unable to generate a random value"},
    {10, "Crypto plugin initialization failure"},
    {11, "Crypto plugin failure"},
    {12, "Biological generator failure. Please, try again"},
    {13, "Access denied"},
    {14, "Filepath is specified incorrectly or the file does not exist"},
    {15, "Error when processing an external container"},
    {16, "Error when processing the parameters file"},
    {17, "Admin doesn't exist"},
    {18, "Session isn't open"},
    {19, "Service file doesn't exist"},
    {20, "Database file doesn't exist"},
    {21, "System error"},
    {22, "Couldn't work in hardened mode"},
    {23, "Path isn't directory"},
    {24, "Directory isn't empty"},
    {25, "Config file not found"},
    {26, "Service error"},
    {255, "The command was not executed for another reason"},
}};

}  // namespace

std::string retcode_to_string(retcode code)
{
    return retcodes::text(codes, static_cast<int>(code));
}

// Walks the table's rows rather than numeric values, so the gap between 26 and 255 is never
// visited.
retcode& operator++(retcode& code)
{
    code = static_cast<retcode>(retcodes::next(codes, static_cast<int>(code)));
    return code;
}

std::string print_all_codes()
{
    return retcodes::all_codes(codes);
}

// Runs on every exit from run, including early returns and exceptions, which unwind to the catch
// in main, so the password never outlives the context.
AppContext::~AppContext()
{
    foundation::wipe(admin_password);
}

// Each message is printed as exactly one line.
void print_message(const std::string& text)
{
    std::fprintf(stdout, "%s\n", text.c_str());
}

}  // namespace nrvinit

namespace info {

const char* description()
{
    // The text passes through the translation catalogue, so it follows the locale set at start-up.
    return foundation::tr("Initializes the workstation for the nrvlinux");
}

}  // namespace info
