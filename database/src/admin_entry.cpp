/*
 * Encodes an administrator's stored entry as one item list: identity items, then key items read
 * from index 3, then the hash at index 7. Reading takes them back from those same positions.
 * profile and info always report the admin kind, and info gives the creation time as the container
 * time.
 */
#include "database/admin_entry.h"

#include "list_codec.h"

namespace db {

std::vector<unsigned char> AdminEntry::serialize() const
{
    return codec::as_list([this](codec::list_writer& out) { write_items(out); });
}

void AdminEntry::deserialize(const std::vector<unsigned char>& data)
{
    read(data);
}

void AdminEntry::write_items(codec::list_writer& out) const
{
    write_identity(out);
    write_keys(out);
    out.raw(m_hash);
}

void AdminEntry::read(std::span<const unsigned char> data)
{
    const codec::first_items<8> items(data);
    const item_list in = items.all();
    read_identity(in);
    read_keys(in, 3);
    const codec::view hash = codec::item(in, 7);
    m_hash.assign(hash.begin(), hash.end());
}

entry_profile AdminEntry::profile()
{
    return {m_name, m_id, entry_type::admin};
}

EntryInfo AdminEntry::info()
{
    return {m_name, m_id, m_creation_time, entry_type::admin};
}

}  // namespace db
