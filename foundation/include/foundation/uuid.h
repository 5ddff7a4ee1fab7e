#pragma once

#include <uuid/uuid.h>

#include <cstdint>
#include <string>
#include <vector>

// A 16-byte RFC 4122 identifier; all zero is the null identifier.
class Uuid {
public:
    Uuid() noexcept;
    Uuid(const Uuid& other) noexcept;
    Uuid(Uuid&& other) noexcept;
    // The first 16 bytes; fewer than 16 give the null identifier.
    Uuid(const std::vector<uint8_t>& bytes) noexcept;

    Uuid& operator=(const Uuid& other) noexcept;
    Uuid& operator=(Uuid&& other) noexcept;
    Uuid& operator=(const std::vector<uint8_t>& bytes) noexcept;

    bool operator==(const Uuid& other) const noexcept;
    bool operator!=(const Uuid& other) const noexcept { return !(*this == other); }

    // A new random (version 4) identifier.
    Uuid& generate() noexcept;
    // True and the value for a valid 36-character text; false otherwise,
    // leaving the identifier as it was.
    bool parse(const std::string& text) noexcept;

    std::vector<uint8_t> get() const;
    std::string str() const;
    std::string upper() const;
    bool is_null() const noexcept;
    void clear() noexcept;

private:
    uuid_t m_uuid;
};
