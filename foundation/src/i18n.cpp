/*
 * Looks up translated messages in the program's gettext text domain and formats unknown error
 * codes.
 */
#include "foundation/i18n.h"

#include <libintl.h>

namespace foundation {

const char* tr(const char* msgid)
{
    return dgettext(text_domain, msgid);
}

std::string unknown_error_message(int value)
{
    return std::string(tr("Unknown error: ")) + std::to_string(value);
}

}  // namespace foundation
