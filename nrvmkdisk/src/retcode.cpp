/*
 * Holds nrvmkdisk's return-code table and the helpers built on it: each code's text, the step
 * operator, the help list of codes, the one-line message writer and the program's help
 * description.
 */
#include <array>
#include <cstdio>

#include "client/program.h"
#include "client/retcodes.h"
#include "foundation/i18n.h"
#include "nrvmkdisk.h"

namespace nrvmkdisk {

namespace {

// In the order operator++ walks them.
constexpr std::array<retcodes::row, 13> codes{{
    {0, "Success"},
    {1, "Invalid option"},
    {2, "User not found"},
    {3, "Username isn't specified"},
    {4, "Filepath isn't specified"},
    {5, "Filepath is specified incorrectly or the parent directory doesn't exist"},
    {6, "Size of virtual disk is too big or invalid specified"},
    {7, "Not enough space to create a virtual disk"},
    {8, "The directory where the disk will be placed doesn't exist"},
    {9, "There is already a file with the same name in the directory"},
    {10, "Session isn't open"},
    {11, "Service error"},
    {255, "The command was not executed for another reason"},
}};

}  // namespace

std::string retcode_to_string(retcode code)
{
    return retcodes::text(codes, static_cast<int>(code));
}

// The code is changed in place and returned, as a prefix increment does, so a loop can walk every
// code.
retcode& operator++(retcode& code)
{
    code = static_cast<retcode>(retcodes::next(codes, static_cast<int>(code)));
    return code;
}

std::string print_all_codes()
{
    return retcodes::all_codes(codes);
}

void print_message(const std::string& text)
{
    // Each message is flushed at once so it is not left buffered behind later output.
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace nrvmkdisk

namespace info {

const char* description()
{
    // The text goes through tr, so it follows the locale that main sets before parsing.
    return foundation::tr(
        "Creates an encrypted virtual disk for the user 'user' with size 'size', file system 'fs-type'");
}

}  // namespace info
