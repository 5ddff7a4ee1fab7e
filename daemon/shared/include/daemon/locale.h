#pragma once

// The locale of every program of the system: categories from the
// environment, texts from the "nrvlinux" catalogue in "/usr/share/locale/".
// Called first in main, before any text is translated.
void setup_locale();
