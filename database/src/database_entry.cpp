#include "database/database_entry.h"

#include "database/record_items.h"

namespace db {

using foundation::wipe;

BasicEntry::BasicEntry(BasicEntry&& other) noexcept
    : m_id(std::exchange(other.m_id, 0)),
      m_creation_time(std::exchange(other.m_creation_time, 0)),
      m_name(std::move(other.m_name)),
      m_container(std::move(other.m_container)),
      m_public_key(std::move(other.m_public_key)),
      m_parameter(std::move(other.m_parameter)),
      m_symmetric_material(std::move(other.m_symmetric_material)),
      m_hash(std::move(other.m_hash))
{}

BasicEntry::~BasicEntry()
{
    wipe(m_parameter);
}

BasicEntry& BasicEntry::operator=(const BasicEntry& other)
{
    if (this != &other) {
        wipe(m_parameter);
        m_id = other.m_id;
        m_creation_time = other.m_creation_time;
        m_name = other.m_name;
        m_container = other.m_container;
        m_public_key = other.m_public_key;
        m_parameter = other.m_parameter;
        m_symmetric_material = other.m_symmetric_material;
        m_hash = other.m_hash;
    }
    return *this;
}

BasicEntry& BasicEntry::operator=(BasicEntry&& other) noexcept
{
    if (this != &other) {
        wipe(m_parameter);
        m_id = std::exchange(other.m_id, 0);
        m_creation_time = std::exchange(other.m_creation_time, 0);
        m_name = std::move(other.m_name);
        m_container = std::move(other.m_container);
        m_public_key = std::move(other.m_public_key);
        m_parameter = std::move(other.m_parameter);
        m_symmetric_material = std::move(other.m_symmetric_material);
        m_hash = std::move(other.m_hash);
    }
    return *this;
}

void BasicEntry::set_parameter(std::vector<unsigned char> parameter)
{
    wipe(m_parameter);
    m_parameter = std::move(parameter);
}

void BasicEntry::set_container(std::vector<unsigned char> container, digest_function digest, std::time_t creation_time)
{
    m_hash = digest(container);
    m_container = std::move(container);
    m_creation_time = creation_time;
}

void BasicEntry::write_identity(items::writer& out) const
{
    out.number<std::uint64_t>(m_id).number<std::int64_t>(m_creation_time).text(m_name);
}

void BasicEntry::read_identity(items::reader& in)
{
    m_id = in.number<std::uint64_t>();
    m_creation_time = in.number<std::int64_t>();
    m_name = in.text();
}

void BasicEntry::write_keys(items::writer& out) const
{
    out.raw(m_container).raw(m_public_key).raw(m_parameter).raw(m_symmetric_material);
}

void BasicEntry::read_keys(items::reader& in)
{
    m_container = in.raw();
    m_public_key = in.raw();
    wipe(m_parameter);
    m_parameter = in.raw();
    m_symmetric_material = in.raw();
}

}  // namespace db
