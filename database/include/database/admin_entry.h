#pragma once

#include "database/database_entry.h"

namespace db {

// An administrator: a login name and the administrator's key container.
class AdminEntry : public BasicEntry {
public:
    AdminEntry() = default;
    explicit AdminEntry(std::uint64_t id) : BasicEntry(id) {}
    AdminEntry(const AdminEntry&) = default;
    AdminEntry(AdminEntry&&) noexcept = default;
    AdminEntry& operator=(const AdminEntry&) = default;
    AdminEntry& operator=(AdminEntry&&) noexcept = default;
    ~AdminEntry() override = default;

    std::vector<unsigned char> serialize() const override;
    void deserialize(const std::vector<unsigned char>& data) override;
    // The same encoding, written into or read from a larger buffer: the
    // entry's items, without the count of its own list.
    void write_items(codec::list_writer& out) const;
    void read(std::span<const unsigned char> data);
    entry_profile profile() override;
    EntryInfo info() override;

    // An entry that was never filled has no container time.
    explicit operator bool() const { return m_creation_time != 0; }
};

}  // namespace db
