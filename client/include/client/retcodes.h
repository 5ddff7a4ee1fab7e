#pragma once

#include <span>
#include <string>

// A program's return codes kept as data: each program holds its table of
// (code, text) rows in the order its operator++ walks them, starting at 0,
// and builds its retcode_to_string, operator++ and print_all_codes on the
// functions below. The texts are msgids of the system's text domain.
namespace retcodes {

struct row {
    int code;
    const char* text;
};

using table = std::span<const row>;

// The translated text of the code; "Unknown error: N" for a code outside
// the table.
std::string text(table rows, int code);
// The code after this one in the table's order, back to the first after the
// last; an unknown code gives the table's last code.
int next(table rows, int code);
// "Return codes: " and, for each code from the first on, a newline, the
// code, " - " and its text; no final newline. The help's description.
std::string all_codes(table rows);
// For each code in the same order, the code, " - ", its text and a newline,
// with no heading: the list a usage text puts under its own heading.
std::string code_lines(table rows);

}  // namespace retcodes
