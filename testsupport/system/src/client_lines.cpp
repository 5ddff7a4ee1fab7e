/*
 * Encodes the words of one exchanged line and the hexadecimal payload, and decodes them back. join
 * escapes each word and puts tabs between the words, and split undoes that. to_hex and from_hex
 * turn bytes into lowercase digit pairs and back.
 */
#include "client_lines.h"

namespace nrvtest::lines {

std::string join(const std::vector<std::string>& words)
{
    std::string line;
    // Example: {"a\tb", "c"} becomes a, backslash, t, b, a real tab, c; no tab comes before the
    // first word or after the last.
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i != 0)
            line += '\t';
        for (char c : words[i]) {
            switch (c) {
            case '\\':
                line += "\\\\";
                break;
            case '\t':
                line += "\\t";
                break;
            case '\n':
                line += "\\n";
                break;
            default:
                line += c;
            }
        }
    }
    return line;
}

std::vector<std::string> split(const std::string& line)
{
    // Starts with one word, so an empty line gives one empty word and n tabs give n + 1 words.
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            words.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            const char next = line[++i];
            words.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        } else {
            words.back() += c;
        }
    }
    return words;
}

std::string to_hex(const std::vector<unsigned char>& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (unsigned char b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool from_hex(const std::string& text, std::vector<unsigned char>& data)
{
    auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // An odd length is refused before data is touched; a bad digit found later leaves data holding
    // the bytes decoded before it.
    if (text.size() % 2 != 0)
        return false;
    data.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        data.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return true;
}

}  // namespace nrvtest::lines
