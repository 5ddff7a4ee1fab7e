/*
 * Small string, hex and time helpers in namespace util. The character splitter can cap the number
 * of pieces and drops a trailing empty piece, while the string splitter keeps every piece; join
 * puts character-split pieces back together. Hex conversion writes lowercase digits and reads
 * either case, and the time helpers format and parse in local time.
 */
#include "foundation/util.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace util {

std::vector<std::string> split(const std::string& text, char separator)
{
    return split(text, separator, 0);
}

std::vector<std::string> split(const std::string& text, char separator, std::size_t n)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // n == 0 means no limit. Once n pieces are taken the rest of the text is dropped: "a,b,c" with
    // n = 2 gives {"a", "b"}. A trailing separator adds no empty piece, and empty text gives no
    // pieces.
    while (start < text.size() && (n == 0 || pieces.size() < n)) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            pieces.emplace_back(text, start);
            break;
        }
        pieces.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return pieces;
}

std::vector<std::string> split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> pieces;
    if (separator.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    std::size_t start = 0;
    // Unlike the character version, a trailing separator yields a final empty piece: "a::b::"
    // split on "::" gives {"a", "b", ""}, and empty text gives {""}.
    while (true) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            pieces.emplace_back(text, start);
            return pieces;
        }
        pieces.emplace_back(text, start, end - start);
        start = end + separator.size();
    }
}

std::string join(const std::vector<std::string>& pieces, char separator)
{
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) {
            out.push_back(separator);
        }
        out += pieces[i];
    }
    return out;
}

void remove_spaces(std::string& text)
{
    // Removes every whitespace character, inside the text as well as at its ends.
    std::erase_if(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

std::string lower(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string hexlify(const std::vector<uint8_t>& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string print_formatted_time(std::time_t t, const char* format)
{
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        return {};
    }
    char buffer[128];
    // Every caller in this file passes a literal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
#pragma GCC diagnostic pop
    // strftime returns 0 when the result does not fit in 128 bytes, which gives an empty string.
    return std::string(buffer, n);
}

}  // namespace

std::vector<uint8_t> unhexlify(const std::string& text)
{
    // Odd length or a non-hex character gives an empty result, which callers cannot tell from
    // empty input.
    if (text.size() % 2 != 0) {
        return {};
    }
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_value(text[i]);
        int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) {
            return {};
        }
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return out;
}

std::string print_time_iso_8601(int64_t seconds)
{
    return print_formatted_time(static_cast<std::time_t>(seconds), "%F %T");
}

std::time_t parse_time(const std::string& text)
{
    std::tm tm{};
    strptime(text.c_str(), "%FT%T", &tm);
    // mktime then reads the fields as local time with daylight saving treated as off.
    tm.tm_isdst = 0;
    return std::mktime(&tm);
}

int get_linux_version()
{
    return (5 << 16) + (14 << 8) + 9;
}

}  // namespace util
