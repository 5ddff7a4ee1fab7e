/*
 * Wraps a 16-byte libuuid value with copy, move, byte and text conversions. A moved-from Uuid is
 * cleared to the null value, and parse leaves the value unchanged when it fails.
 */
#include "foundation/uuid.h"

#include <cstring>

Uuid::Uuid() noexcept
{
    uuid_clear(m_uuid);
}

Uuid::Uuid(const Uuid& other) noexcept
{
    uuid_copy(m_uuid, other.m_uuid);
}

Uuid::Uuid(Uuid&& other) noexcept
{
    uuid_copy(m_uuid, other.m_uuid);
    uuid_clear(other.m_uuid);
}

// Goes through the byte assignment, which writes all 16 bytes on both of its paths, so the member
// needs no prior clearing.
Uuid::Uuid(const std::vector<uint8_t>& bytes) noexcept
{
    *this = bytes;
}

Uuid& Uuid::operator=(const Uuid& other) noexcept
{
    if (this != &other) {
        uuid_copy(m_uuid, other.m_uuid);
    }
    return *this;
}

Uuid& Uuid::operator=(Uuid&& other) noexcept
{
    if (this != &other) {
        uuid_copy(m_uuid, other.m_uuid);
        uuid_clear(other.m_uuid);
    }
    return *this;
}

Uuid& Uuid::operator=(const std::vector<uint8_t>& bytes) noexcept
{
    // Fewer than 16 bytes give the null UUID; from a longer vector only the first 16 bytes are
    // used.
    if (bytes.size() < sizeof(uuid_t)) {
        uuid_clear(m_uuid);
    } else {
        std::memcpy(m_uuid, bytes.data(), sizeof(uuid_t));
    }
    return *this;
}

bool Uuid::operator==(const Uuid& other) const noexcept
{
    return uuid_compare(m_uuid, other.m_uuid) == 0;
}

Uuid& Uuid::generate() noexcept
{
    uuid_generate_random(m_uuid);
    return *this;
}

bool Uuid::parse(const std::string& text) noexcept
{
    if (text.size() != 36) {
        return false;
    }
    uuid_t parsed;
    if (uuid_parse(text.c_str(), parsed) != 0) {
        return false;
    }
    uuid_copy(m_uuid, parsed);
    return true;
}

std::vector<uint8_t> Uuid::get() const
{
    return {m_uuid, m_uuid + sizeof(uuid_t)};
}

std::string Uuid::str() const
{
    // 36 characters of text plus the terminating null.
    char text[37];
    uuid_unparse_lower(m_uuid, text);
    return text;
}

std::string Uuid::upper() const
{
    char text[37];
    uuid_unparse_upper(m_uuid, text);
    return text;
}

bool Uuid::is_null() const noexcept
{
    return uuid_is_null(m_uuid) != 0;
}

void Uuid::clear() noexcept
{
    uuid_clear(m_uuid);
}
