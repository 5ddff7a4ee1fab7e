/*
 * DiskEntry records a disk's size, path, mount directory, filesystem, 16-byte id, hash, status and
 * creation time. It encodes them as an eight-item codec list in that order and reads them back by
 * the same positions. Moves zero the source's size and creation time and set its status to none.
 * After a read, a mounted status is turned into unmounted.
 */
#include "database/disk_entry.h"

#include <type_traits>
#include <utility>

#include "list_codec.h"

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
    return codec::as_list([this](codec::list_writer& out) { write_items(out); });
}

void DiskEntry::write_items(codec::list_writer& out) const
{
    // This order is the item layout: read takes the fields back at positions 0 to 7.
    out.number<std::uint64_t>(m_size)
        .text(m_path)
        .text(m_mount_directory)
        .text(m_fs)
        .raw(m_guid.get())
        .raw(m_hash)
        .number(m_status)
        .number<std::int64_t>(m_creation_time);
}

void DiskEntry::deserialize(const std::vector<unsigned char>& data)
{
    read(data);
}

void DiskEntry::read(std::span<const unsigned char> data)
{
    const codec::first_items<8> items(data);
    // Input with no items leaves every field as it was.
    if (items.empty())
        return;
    const std::span<const codec::view> in = items.all();
    m_size = codec::integer<std::uint64_t>(codec::item(in, 0));
    const auto text = [&](std::size_t index) {
        const codec::view item = codec::item(in, index);
        return std::string(item.begin(), item.end());
    };
    m_path = text(1);
    m_mount_directory = text(2);
    m_fs = text(3);
    // The system writes 16 bytes; anything else names no disk.
    const codec::view id = codec::item(in, 4);
    if (id.size() == uuid_size)
        m_guid = std::vector<unsigned char>(id.begin(), id.end());
    else
        m_guid.clear();
    // Unlike the id, the hash is taken at whatever length it has.
    const codec::view hash = codec::item(in, 5);
    m_hash.assign(hash.begin(), hash.end());
    m_status = static_cast<DiskStateInfo>(codec::integer<std::underlying_type_t<DiskStateInfo>>(codec::item(in, 6)));
    m_creation_time = codec::integer<std::int64_t>(codec::item(in, 7));
    // The status is checked only after every field has been read.
    check_status();
}

void DiskEntry::check_status()
{
    // Only mounted changes; every other status read from the data stays as stored.
    if (m_status == DiskStateInfo::mounted)
        m_status = DiskStateInfo::unmounted;
}

}  // namespace db
