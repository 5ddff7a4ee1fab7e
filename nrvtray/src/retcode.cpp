#include <array>
#include <cstdio>

#include "client/retcodes.h"
#include "foundation/i18n.h"
#include "startup.h"

namespace nrvtray {

namespace {

using foundation::tr;

// In the order operator++ walks them. 3 and 7 are never returned but keep
// their numbers, which users' scripts may already test.
constexpr std::array<retcodes::row, 10> codes{{
    {0, "Success"},
    {1, "Invalid option"},
    {2, "No access to Norvale service"},
    {3, "Session not open"},
    {4, "Session isn't established"},
    {5, "Access denied"},
    {6, "Spawn failure"},
    {7, "Not enough memory"},
    {8, "Already launched"},
    {255, "The command was not executed for another reason"},
}};

}  // namespace

std::string retcode_to_string(Retcode code)
{
    return retcodes::text(codes, static_cast<int>(code));
}

Retcode& operator++(Retcode& code)
{
    code = static_cast<Retcode>(retcodes::next(codes, static_cast<int>(code)));
    return code;
}

std::string print_all_codes()
{
    return retcodes::code_lines(codes);
}

std::string usage_text(const char* program)
{
    // The option columns stay as they are in every language; the
    // descriptions are translated.
    std::string out = tr("Usage: ");
    out += program != nullptr ? program : "nrvtray";
    out += "\n";
    out += tr("Options:\n");
    out += "\t-v,  --version      ";
    out += tr("Print program version.\n");
    out += "\t-h,  --help         ";
    out += tr("Help.\n");
    out += tr("Return codes: \n");
    out += print_all_codes();
    return out;
}

void usage(const char* program)
{
    std::fputs(usage_text(program).c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace nrvtray
