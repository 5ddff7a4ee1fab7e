/*
 * BasicEntry holds an entry's identity (id, creation time, name) and its key material (container,
 * public key, parameter, symmetric material, container hash), and moves them to and from codec
 * item lists. write_identity and read_identity use items 0 to 2. write_keys and read_keys use four
 * items in the same order, starting at a position the caller chooses. Every copy, move, container
 * change and identity read calls changed() first. The old parameter is wiped before it is
 * replaced, and again when the entry is destroyed. Moves leave the source with id and creation
 * time set to 0.
 */
#include "database/database_entry.h"

#include <utility>

#include "foundation/secret.h"
#include "list_codec.h"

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
{
    // The source is marked changed because its fields were emptied; this new object is not.
    other.changed();
}

BasicEntry::BasicEntry(const BasicEntry& other)
    : DatabaseEntry(other),
      m_id(other.m_id),
      m_creation_time(other.m_creation_time),
      m_name(other.m_name),
      m_container(other.m_container),
      m_public_key(other.m_public_key),
      m_parameter(other.m_parameter),
      m_symmetric_material(other.m_symmetric_material),
      m_hash(other.m_hash)
{}

BasicEntry::~BasicEntry()
{
    // The entry is dropped from entry_index before its fields are destroyed, so no index keeps a
    // reference to it afterwards.
    entry_index::forget(*this);
    wipe(m_parameter);
}

BasicEntry& BasicEntry::operator=(const BasicEntry& other)
{
    if (this != &other) {
        changed();
        // The old parameter is wiped before it is overwritten, so its secret bytes do not remain
        // in freed memory.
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
        changed();
        // Both sides are marked changed: this one gets new fields and the source loses its fields.
        other.changed();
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
    // Takes the new value by value so callers can move it in; the old bytes are wiped first.
    wipe(m_parameter);
    m_parameter = std::move(parameter);
}

void BasicEntry::set_container(std::vector<unsigned char> container, digest_function digest, std::time_t creation_time)
{
    changed();
    // The hash is taken before the container is moved into the member, because the argument is
    // empty after the move.
    m_hash = digest(container);
    m_container = std::move(container);
    m_creation_time = creation_time;
}

void BasicEntry::write_identity(codec::list_writer& out) const
{
    // The order is id, creation time, name; read_identity reads them back as items 0, 1 and 2.
    out.number<std::uint64_t>(m_id).number<std::int64_t>(m_creation_time).text(m_name);
}

void BasicEntry::read_identity(item_list in)
{
    changed();
    m_id = codec::integer<std::uint64_t>(codec::item(in, 0));
    m_creation_time = codec::integer<std::int64_t>(codec::item(in, 1));
    const codec::view name = codec::item(in, 2);
    m_name.assign(name.begin(), name.end());
}

void BasicEntry::write_keys(codec::list_writer& out) const
{
    // Four raw items in this order; read_keys reads them back from first to first + 3.
    out.raw(m_container).raw(m_public_key).raw(m_parameter).raw(m_symmetric_material);
}

void BasicEntry::read_keys(item_list in, std::size_t first)
{
    const auto take = [&](std::vector<unsigned char>& field, std::size_t index) {
        const codec::view item = codec::item(in, index);
        field.assign(item.begin(), item.end());
    };
    take(m_container, first);
    take(m_public_key, first + 1);
    // Only the parameter is wiped before it is replaced. With first = 3, the container is item 3,
    // the public key item 4, the parameter item 5 and the symmetric material item 6.
    wipe(m_parameter);
    take(m_parameter, first + 2);
    take(m_symmetric_material, first + 3);
}

}  // namespace db
