#include "database/disk_entry.h"

#include "items.h"

namespace db {

namespace {
constexpr std::size_t uuid_size = 16;
}

DiskEntry::DiskEntry(DiskEntry&& other) noexcept
    : state_(std::move(other.state_)),
      path_(std::move(other.path_)),
      mount_directory_(std::move(other.mount_directory_)),
      fs_(std::move(other.fs_)),
      size_(std::exchange(other.size_, 0)),
      guid_(std::move(other.guid_)),
      hash_(std::move(other.hash_)),
      status_(std::exchange(other.status_, DiskStateInfo::none)),
      creation_time_(std::exchange(other.creation_time_, 0))
{
}

DiskEntry& DiskEntry::operator=(DiskEntry&& other) noexcept
{
    if (this != &other) {
        state_ = std::move(other.state_);
        path_ = std::move(other.path_);
        mount_directory_ = std::move(other.mount_directory_);
        fs_ = std::move(other.fs_);
        size_ = std::exchange(other.size_, 0);
        guid_ = std::move(other.guid_);
        hash_ = std::move(other.hash_);
        status_ = std::exchange(other.status_, DiskStateInfo::none);
        creation_time_ = std::exchange(other.creation_time_, 0);
    }
    return *this;
}

std::vector<unsigned char> DiskEntry::serialize() const
{
    return items::writer()
        .number<std::uint64_t>(size_)
        .text(path_)
        .text(mount_directory_)
        .text(fs_)
        .raw(guid_.get())
        .raw(hash_)
        .number(status_)
        .number<std::int64_t>(creation_time_)
        .done();
}

void DiskEntry::deserialize(const std::vector<unsigned char>& data)
{
    items::reader in(data);
    if (in.empty())
        return;
    size_ = in.number<std::uint64_t>();
    path_ = in.text();
    mount_directory_ = in.text();
    fs_ = in.text();
    // The system writes 16 bytes; anything else names no disk.
    std::vector<unsigned char> id = in.raw();
    if (id.size() == uuid_size)
        guid_ = id;
    else
        guid_.clear();
    hash_ = in.raw();
    status_ = in.number<DiskStateInfo>();
    creation_time_ = in.number<std::int64_t>();
    check_status();
}

void DiskEntry::check_status()
{
    if (status_ == DiskStateInfo::mounted)
        status_ = DiskStateInfo::unmounted;
}

}  // namespace db
