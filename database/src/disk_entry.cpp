#include "database/disk_entry.h"

#include "database/record_items.h"

namespace db {

namespace {
constexpr std::size_t uuid_size = 16;
}

DiskEntry::DiskEntry(DiskEntry&& other) noexcept
    : m_state(std::move(other.m_state)),
      m_path(std::move(other.m_path)),
      m_mount_directory(std::move(other.m_mount_directory)),
      m_fs(std::move(other.m_fs)),
      m_size(std::exchange(other.m_size, 0)),
      m_guid(std::move(other.m_guid)),
      m_hash(std::move(other.m_hash)),
      m_status(std::exchange(other.m_status, DiskStateInfo::none)),
      m_creation_time(std::exchange(other.m_creation_time, 0))
{}

DiskEntry& DiskEntry::operator=(DiskEntry&& other) noexcept
{
    if (this != &other) {
        m_state = std::move(other.m_state);
        m_path = std::move(other.m_path);
        m_mount_directory = std::move(other.m_mount_directory);
        m_fs = std::move(other.m_fs);
        m_size = std::exchange(other.m_size, 0);
        m_guid = std::move(other.m_guid);
        m_hash = std::move(other.m_hash);
        m_status = std::exchange(other.m_status, DiskStateInfo::none);
        m_creation_time = std::exchange(other.m_creation_time, 0);
    }
    return *this;
}

std::vector<unsigned char> DiskEntry::serialize() const
{
    return items::writer()
        .number<std::uint64_t>(m_size)
        .text(m_path)
        .text(m_mount_directory)
        .text(m_fs)
        .raw(m_guid.get())
        .raw(m_hash)
        .number(m_status)
        .number<std::int64_t>(m_creation_time)
        .done();
}

void DiskEntry::deserialize(const std::vector<unsigned char>& data)
{
    items::reader in(data);
    if (in.empty())
        return;
    m_size = in.number<std::uint64_t>();
    m_path = in.text();
    m_mount_directory = in.text();
    m_fs = in.text();
    // The system writes 16 bytes; anything else names no disk.
    std::vector<unsigned char> id = in.raw();
    if (id.size() == uuid_size)
        m_guid = id;
    else
        m_guid.clear();
    m_hash = in.raw();
    m_status = in.number<DiskStateInfo>();
    m_creation_time = in.number<std::int64_t>();
    check_status();
}

void DiskEntry::check_status()
{
    if (m_status == DiskStateInfo::mounted)
        m_status = DiskStateInfo::unmounted;
}

}  // namespace db
