/*
 * Turns a code into translated text: zero always gives success, otherwise the first table entry
 * with that value, otherwise a generic unknown-error message.
 */
#include "session/error_text.h"

#include "foundation/i18n.h"

namespace session_detail {

std::string error_text(int value, std::initializer_list<std::pair<int, const char*>> table)
{
    if (value == 0)
        return foundation::tr("Success");
    for (const auto& [v, text] : table)
        if (v == value)
            return foundation::tr(text);
    return foundation::unknown_error_message(value);
}

}  // namespace session_detail
