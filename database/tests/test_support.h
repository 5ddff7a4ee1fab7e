#pragma once

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/serializer.h"

namespace dbtest {

using bytes = std::vector<unsigned char>;

// Bytes from hexadecimal text; spaces between groups are ignored.
inline bytes hex(std::string_view text)
{
    bytes out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (digit < 0 || digit > 15)
            throw std::invalid_argument("not a hex digit");
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<unsigned char>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits");
    return out;
}

inline bytes text_bytes(std::string_view text)
{
    return bytes(text.begin(), text.end());
}

// The items of an encoded list.
inline std::vector<bytes> items_of(const bytes& encoded)
{
    Serializer list;
    list.deserialize(encoded);
    return {list.begin(), list.end()};
}

inline bytes list_of(const std::vector<bytes>& items)
{
    Serializer list;
    for (const auto& item : items)
        list.push_back(item);
    return list.serialize();
}

}  // namespace dbtest
