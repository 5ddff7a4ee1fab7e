/*
 * Writes a user entry as one item list and reads it back by position: the identity items, then the
 * disk record nested as a list of its own in one item, then the key items, then the encrypted key
 * and the hash.
 */
#include "database/user_entry.h"

#include "list_codec.h"

namespace db {

std::vector<unsigned char> UserEntry::serialize() const
{
    return codec::as_list([this](codec::list_writer& out) { write_items(out); });
}

void UserEntry::deserialize(const std::vector<unsigned char>& data)
{
    read(data);
}

void UserEntry::write_items(codec::list_writer& out) const
{
    write_identity(out);
    const std::size_t disk = out.open_item_list();
    m_disk.write_items(out);
    out.close_item_list(disk);
    write_keys(out);
    out.raw(m_encrypted_key).raw(m_hash);
}

void UserEntry::read(std::span<const unsigned char> data)
{
    // Up to ten items are taken in place; missing or malformed ones read as empty views, so those
    // fields come out empty.
    const codec::first_items<10> items(data);
    const item_list in = items.all();
    read_identity(in);
    m_disk.read(codec::item(in, 3));
    read_keys(in, 4);
    const codec::view key = codec::item(in, 8);
    m_encrypted_key.assign(key.begin(), key.end());
    const codec::view hash = codec::item(in, 9);
    m_hash.assign(hash.begin(), hash.end());
}

entry_profile UserEntry::profile()
{
    return {m_name, m_id, entry_type::user};
}

EntryInfo UserEntry::info()
{
    // A null disk identifier gives the short form, without disk details.
    if (m_disk.guid().is_null())
        return {m_name, m_id, m_creation_time, entry_type::user};
    return {m_name, m_id, m_creation_time, entry_type::user,
            EntryInfo::Extended(m_disk.guid().str(), m_disk.get_path(), m_disk.get_size(), m_disk.get_creation_time(),
                                m_disk.get_status())};
}

}  // namespace db
