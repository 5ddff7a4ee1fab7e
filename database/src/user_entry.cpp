#include "database/user_entry.h"

#include "database/record_items.h"

namespace db {

std::vector<unsigned char> UserEntry::serialize() const
{
    items::writer out;
    write_identity(out);
    out.raw(m_disk.serialize());
    write_keys(out);
    return out.raw(m_encrypted_key).raw(m_hash).done();
}

void UserEntry::deserialize(const std::vector<unsigned char>& data)
{
    items::reader in(data);
    read_identity(in);
    m_disk.deserialize(in.raw());
    read_keys(in);
    m_encrypted_key = in.raw();
    m_hash = in.raw();
}

entry_profile UserEntry::profile()
{
    return {m_name, m_id, entry_type::user};
}

EntryInfo UserEntry::info()
{
    if (m_disk.guid().is_null())
        return {m_name, m_id, m_creation_time, entry_type::user};
    return {m_name, m_id, m_creation_time, entry_type::user,
            EntryInfo::Extended(m_disk.guid().str(), m_disk.get_path(), m_disk.get_size(), m_disk.get_creation_time(),
                                m_disk.get_status())};
}

}  // namespace db
