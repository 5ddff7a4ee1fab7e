#pragma once

#include <cstdint>

namespace db {

// Tag of a section of the database's plain text: two letters, the first one
// in the high byte.
enum class DatabaseStorageSignature : unsigned short {
    admins = 0x6173,   // 'a' 's'
    users = 0x7573,    // 'u' 's'
    storage = 0x6473,  // 'd' 's'
    ids = 0x6973,      // 'i' 's'
};

using DatabaseStorageIndex = std::uint64_t;

constexpr bool operator==(DatabaseStorageSignature tag, unsigned short value)
{
    return static_cast<unsigned short>(tag) == value;
}
constexpr bool operator==(unsigned short value, DatabaseStorageSignature tag)
{
    return tag == value;
}
constexpr bool operator!=(DatabaseStorageSignature tag, unsigned short value)
{
    return !(tag == value);
}
constexpr bool operator!=(unsigned short value, DatabaseStorageSignature tag)
{
    return !(tag == value);
}

}  // namespace db
