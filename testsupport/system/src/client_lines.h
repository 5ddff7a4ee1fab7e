#pragma once

#include <string>
#include <vector>

// The lines a test client and the test exchange: words separated by tabs,
// with backslash, tab and line break escaped inside a word, so a password,
// a path or an error message travels whatever it holds.
//
// A step is its words ("call", path, interface, member, payload); an answer
// is six words: "1" or "0" (ok), the status, the error value, its category,
// its message and the payload in hexadecimal.
namespace nrvtest::lines {

std::string join(const std::vector<std::string>& words);
std::vector<std::string> split(const std::string& line);

std::string to_hex(const std::vector<unsigned char>& data);
// False for an odd length or a character that is not a hexadecimal digit.
bool from_hex(const std::string& text, std::vector<unsigned char>& data);

}  // namespace nrvtest::lines
