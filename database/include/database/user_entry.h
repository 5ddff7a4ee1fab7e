#pragma once

#include "database/database_entry.h"
#include "database/disk_entry.h"

namespace db {

// A registered user with the record of the user's disk.
class UserEntry : public BasicEntry {
public:
    UserEntry() = default;
    explicit UserEntry(std::uint64_t id) : BasicEntry(id) {}
    UserEntry(const UserEntry&) = default;
    UserEntry(UserEntry&&) noexcept = default;
    UserEntry& operator=(const UserEntry&) = default;
    UserEntry& operator=(UserEntry&&) noexcept = default;
    ~UserEntry() override = default;

    std::vector<unsigned char> serialize() const override;
    void deserialize(const std::vector<unsigned char>& data) override;
    // The same encoding, written into or read from a larger buffer: the
    // entry's items, without the count of its own list.
    void write_items(codec::list_writer& out) const;
    void read(std::span<const unsigned char> data);
    entry_profile profile() override;
    EntryInfo info() override;

    DiskEntry& disk() { return m_disk; }
    std::vector<unsigned char>& get_encrypted_key() { return m_encrypted_key; }

private:
    DiskEntry m_disk;
    std::vector<unsigned char> m_encrypted_key;
};

}  // namespace db
