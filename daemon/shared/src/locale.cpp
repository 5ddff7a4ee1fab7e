/*
 * Takes every locale category from the environment, then binds the program's text domain to its
 * catalogue directory and selects it.
 */
#include "daemon/locale.h"

#include <libintl.h>

#include <clocale>

#include "foundation/i18n.h"
#include "foundation/nrvpath.h"

void setup_locale()
{
    std::setlocale(LC_ALL, "");
    bindtextdomain(foundation::text_domain, nrvpath::locale_dirname);
    textdomain(foundation::text_domain);
}
