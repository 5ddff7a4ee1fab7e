#include "database/user_entry.h"

#include "items.h"

namespace db {

std::vector<unsigned char> UserEntry::serialize() const
{
    items::writer out;
    write_identity(out);
    out.raw(disk_.serialize());
    write_keys(out);
    return out.raw(encrypted_key_).raw(hash_).done();
}

void UserEntry::deserialize(const std::vector<unsigned char>& data)
{
    items::reader in(data);
    read_identity(in);
    disk_.deserialize(in.raw());
    read_keys(in);
    encrypted_key_ = in.raw();
    hash_ = in.raw();
}

entry_profile UserEntry::profile()
{
    return {name_, id_, entry_type::user};
}

EntryInfo UserEntry::info()
{
    if (disk_.guid().is_null())
        return {name_, id_, creation_time_, entry_type::user};
    return {name_, id_, creation_time_, entry_type::user,
            EntryInfo::Extended(disk_.guid().str(), disk_.get_path(), disk_.get_size(),
                                disk_.get_creation_time(), disk_.get_status())};
}

}  // namespace db
