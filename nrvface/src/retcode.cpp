/*
 * Maps the connector's return codes to their texts through one table, steps through the codes in
 * table order with operator++, and prints all of them after a leading newline. It also gives the
 * program's translated description.
 */
#include <array>

#include "client/program.h"
#include "client/retcodes.h"
#include "foundation/i18n.h"
#include "nrvface.h"

namespace nrvface {

namespace {

// In the order operator++ walks them.
constexpr std::array<retcodes::row, 8> codes{{
    {0, "Success"},
    {1, "Invalid option"},
    {2, "The config doesn't exist or has an invalid format"},
    {3, "Timed out. Session not open or service not running"},
    {4, "Access denied"},
    {5, "Service error"},
    {6, "Spawn error"},
    {7, "The command was not executed for another reason"},
}};

}  // namespace

std::string retcode_to_string(retcode code)
{
    return retcodes::text(codes, static_cast<int>(code));
}

retcode& operator++(retcode& code)
{
    // retcodes::next picks the successor by the table's order, so the table must list the codes in
    // walking order.
    code = static_cast<retcode>(retcodes::next(codes, static_cast<int>(code)));
    return code;
}

std::string print_all_codes()
{
    return "\n" + retcodes::all_codes(codes);
}

}  // namespace nrvface

namespace info {

const char* description()
{
    return foundation::tr("Launches the connector between dbus and web.\nTo close use 'nrvclose'");
}

}  // namespace info
