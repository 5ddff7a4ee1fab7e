#include "database/admin_entry.h"

#include "database/record_items.h"

namespace db {

std::vector<unsigned char> AdminEntry::serialize() const
{
    items::writer out;
    write_identity(out);
    write_keys(out);
    return out.raw(m_hash).done();
}

void AdminEntry::deserialize(const std::vector<unsigned char>& data)
{
    items::reader in(data);
    read_identity(in);
    read_keys(in);
    m_hash = in.raw();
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
