#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

// Conversions between values and the byte items of a Serializer.
namespace cast {

// The only integer widths that travel between programs.
template <typename T>
concept wire_integer = std::is_same_v<T, bool> || std::is_same_v<T, unsigned short> || std::is_same_v<T, int> ||
    std::is_same_v<T, unsigned int> || std::is_same_v<T, long> || std::is_same_v<T, unsigned long>;

// Little-endian bytes of the value; a flag is one byte 0 or 1.
template <wire_integer T>
std::vector<uint8_t> to_vector(T value)
{
    if constexpr (std::is_same_v<T, bool>) {
        return {static_cast<uint8_t>(value ? 1 : 0)};
    } else {
        using U = std::make_unsigned_t<T>;
        U bits = static_cast<U>(value);
        std::vector<uint8_t> out(sizeof(T));
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            out[i] = static_cast<uint8_t>(bits >> (8 * i));
        }
        return out;
    }
}

// The value of an item of exactly sizeof(T) bytes; any other length is 0.
template <wire_integer T>
T to_integer(const std::vector<uint8_t>& item)
{
    if (item.size() != sizeof(T)) {
        return T{};
    }
    if constexpr (std::is_same_v<T, bool>) {
        return item[0] != 0;
    } else {
        using U = std::make_unsigned_t<T>;
        U bits = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bits |= static_cast<U>(static_cast<U>(item[i]) << (8 * i));
        }
        return static_cast<T>(bits);
    }
}

std::vector<uint8_t> to_vector(const std::string& text);
std::vector<uint8_t> to_vector(const char* text);
std::vector<uint8_t> to_vector(const void* data, std::size_t length);
// Raw storage of the wide text: 4 bytes per character, little-endian.
std::vector<uint8_t> to_vector(const std::wstring& text);

std::string to_string(const std::vector<uint8_t>& item);
// Inverse of the wide to_vector; 1 to 3 trailing bytes are ignored.
std::wstring to_wstring(const std::vector<uint8_t>& item);

// UTF-8 <-> wide text holding one UTF-16 code unit per wide character
// (characters above U+FFFF become surrogate pairs). Both throw
// std::range_error on input that is not valid UTF-8 / UTF-16.
std::wstring to_wstring(const std::string& utf8);
std::string to_string(const std::wstring& utf16);

}  // namespace cast
