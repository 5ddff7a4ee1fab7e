/*
 * Looks up return codes in a table of code and text rows, giving the translated text of a code,
 * the next code in cyclic table order, and a printable list of all the codes.
 */
#include "client/retcodes.h"

#include <algorithm>

#include "foundation/i18n.h"

namespace retcodes {

namespace {

const row* find(table rows, int code)
{
    const auto it = std::find_if(rows.begin(), rows.end(), [code](const row& r) { return r.code == code; });
    // If codes repeat, the first matching row wins.
    return it != rows.end() ? &*it : nullptr;
}

}  // namespace

std::string text(table rows, int code)
{
    const row* found = find(rows, code);
    // Codes that are not in the table get a generic unknown-error message.
    return found != nullptr ? foundation::tr(found->text) : foundation::unknown_error_message(code);
}

int next(table rows, int code)
{
    if (rows.empty())
        return code;
    const row* found = find(rows, code);
    // An unknown code steps to the last row's code.
    if (found == nullptr)
        return rows.back().code;
    ++found;
    // Past the last row it wraps to the first: with codes 0, 1, 2, next(2) gives 0.
    return found != rows.data() + rows.size() ? found->code : rows.front().code;
}

std::string code_lines(table rows)
{
    std::string out;
    if (rows.empty())
        return out;
    const int first = rows.front().code;
    int code = first;
    // Walked with next() as the programs' operator++ walks it, so the list
    // shows the cycle the program really has.
    do {
        out += std::to_string(code) + " - " + text(rows, code) + "\n";
        code = next(rows, code);
    } while (code != first);
    return out;
}

std::string all_codes(table rows)
{
    std::string out = foundation::tr("Return codes: ");
    const std::string lines = code_lines(rows);
    // The trailing newline of the last line is cut off.
    if (!lines.empty())
        out += "\n" + lines.substr(0, lines.size() - 1);
    return out;
}

}  // namespace retcodes
