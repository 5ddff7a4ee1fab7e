#include "printer/printer.h"

#include <cctype>
#include <stdexcept>

#include "foundation/cast.h"

namespace printer_text {

std::int32_t display_width(const std::string& text)
{
    const auto bytes = static_cast<std::int32_t>(text.size());
    bool ascii = true;
    for (const char c : text) {
        if (!isascii(static_cast<unsigned char>(c))) {
            ascii = false;
            break;
        }
    }
    if (ascii)
        return bytes;
    try {
        return static_cast<std::int32_t>(cast::to_wstring(text).size());
    } catch (const std::exception&) {
        // A name or translation that is not UTF-8 still renders: its bytes
        // are what the terminal gets, one column each at worst.
        return bytes;
    }
}

}  // namespace printer_text
