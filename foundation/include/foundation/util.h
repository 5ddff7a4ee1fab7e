#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Text splitting, joining and cleaning; time and hexadecimal formatting.
namespace util {

// Pieces as line reading gives them: no piece for empty text, no empty
// piece after a final separator, an empty piece between two adjacent ones.
std::vector<std::string> split(const std::string& text, char separator);
// The first n of those pieces; 0 means all.
std::vector<std::string> split(const std::string& text, char separator, std::size_t n);
// Every piece between occurrences of separator (never empty), always with
// the piece after the last one: empty text gives one empty piece.
std::vector<std::string> split(const std::string& text, const std::string& separator);

std::string join(const std::vector<std::string>& pieces, char separator);

// Removes every isspace character, inner ones included.
void remove_spaces(std::string& text);
std::string lower(std::string text);

// Two lower-case digits per byte.
std::string hexlify(const std::vector<uint8_t>& bytes);
// Empty for an odd length or any character that is not a hex digit.
std::vector<uint8_t> unhexlify(const std::string& text);

// Local time as "%F %T"; empty when it cannot be converted.
std::string print_time_iso_8601(int64_t seconds);
// Seconds since the epoch of a local time written "%FT%T"; fields not read
// count as 0, daylight saving time as not in effect.
std::time_t parse_time(const std::string& text);

// 5.14.9 in the kernel's version-code encoding.
int get_linux_version();

}  // namespace util
