/*
 * Holds nrvmount's six exit codes and their texts in one ordered table, used for a code's text,
 * the next code in the cycle and the listing. It also builds the usage text, which ends with that
 * listing.
 */
#include <array>
#include <cstdio>

#include "client/retcodes.h"
#include "foundation/i18n.h"
#include "nrvmount.h"

namespace nrvmount {

namespace {

using foundation::tr;

// In the order operator++ walks them.
constexpr std::array<retcodes::row, 6> codes{{
    {0, "Success"},
    {1, "Invalid option"},
    {2, "Session isn't open"},
    {3, "Access denied"},
    {4, "Service error"},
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
    // Unlike nrvmkuser's help list, this form has no header. Each code is its own line ending in a
    // newline.
    return retcodes::code_lines(codes);
}

std::string usage_text(const char* program)
{
    // The option columns stay as they are in every language; the
    // descriptions are translated.
    std::string out = tr("Usage: ");
    // A null program name falls back to "nrvmount".
    out += program != nullptr ? program : "nrvmount";
    out += " [options]\n";
    out += tr("Options:\n");
    out += "\t-u,  --unmount     ";
    out += tr("Unmount virtual disk.\n");
    out += "\t-f                 ";
    out += tr("Force unmount.\n");
    out += "\t-v,  --version     ";
    out += tr("Print program version.\n");
    out += "\t-h,  --help        ";
    out += tr("Help.\n");
    // The header is followed by the code lines, so the usage ends with one line per code, 0
    // through 255.
    out += tr("Return codes: \n");
    out += print_all_codes();
    return out;
}

void usage(const char* program)
{
    std::fputs(usage_text(program).c_str(), stdout);
    // Flushed so the usage is written out at once instead of waiting in stdout's buffer while
    // later output goes to stderr.
    std::fflush(stdout);
}

void print_message(const std::string& text)
{
    std::fprintf(stdout, "%s\n", text.c_str());
}

}  // namespace nrvmount
