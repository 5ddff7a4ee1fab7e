#include "database/admin_entry.h"

#include "items.h"

namespace db {

std::vector<unsigned char> AdminEntry::serialize() const
{
    items::writer out;
    write_identity(out);
    write_keys(out);
    return out.raw(hash_).done();
}

void AdminEntry::deserialize(const std::vector<unsigned char>& data)
{
    items::reader in(data);
    read_identity(in);
    read_keys(in);
    hash_ = in.raw();
}

entry_profile AdminEntry::profile()
{
    return {name_, id_, entry_type::admin};
}

EntryInfo AdminEntry::info()
{
    return {name_, id_, creation_time_, entry_type::admin};
}

}  // namespace db
