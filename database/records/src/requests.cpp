/*
 * Encodes the request records as item lists in field order and reads them back in that same order.
 * Each reader leaves the record unchanged on empty input. DiskControl's data may be a disk key, so
 * every assignment and the destructor wipe the old data before letting it go.
 */
#include "database/requests.h"

#include "database/record_items.h"

namespace Container {

Disk::Disk(std::string user, std::string path, std::string fs, std::uint64_t size)
    : user(std::move(user)), path(std::move(path)), fs(std::move(fs)), size(size)
{}

std::vector<unsigned char> Disk::serialize() const
{
    return db::items::writer().text(user).text(path).text(fs).number<std::uint64_t>(size).done();
}

void Disk::deserialize(const std::vector<unsigned char>& data)
{
    if (data.empty())
        return;
    db::items::reader in(data);
    user = in.text();
    path = in.text();
    fs = in.text();
    size = in.number<std::uint64_t>();
}

Profile::Profile(std::string user, std::string path) : user(std::move(user)), path(std::move(path)) {}

std::vector<unsigned char> Profile::serialize() const
{
    return db::items::writer().text(user).text(path).done();
}

void Profile::deserialize(const std::vector<unsigned char>& data)
{
    if (data.empty())
        return;
    db::items::reader in(data);
    user = in.text();
    path = in.text();
}

}  // namespace Container

using foundation::wipe;

DiskControl::DiskControl(std::string uuid) : uuid(std::move(uuid)) {}

DiskControl& DiskControl::operator=(const DiskControl& other)
{
    if (this != &other) {
        // The old key bytes are wiped before the copy replaces them.
        wipe(data);
        uuid = other.uuid;
        data = other.data;
    }
    return *this;
}

DiskControl& DiskControl::operator=(DiskControl&& other) noexcept
{
    if (this != &other) {
        wipe(data);
        uuid = std::move(other.uuid);
        data = std::move(other.data);
        // Cleared so that the source is left empty in every case after the move.
        other.data.clear();
    }
    return *this;
}

DiskControl::~DiskControl()
{
    wipe(data);
}

std::vector<unsigned char> DiskControl::serialize() const
{
    return db::items::writer().text(uuid).raw(data).done();
}

void DiskControl::deserialize(const std::vector<unsigned char>& bytes)
{
    if (bytes.empty())
        return;
    db::items::reader in(bytes);
    uuid = in.text();
    // The new key is read first and the old one wiped only then, so the old bytes never leave
    // unwiped.
    std::vector<unsigned char> key = in.raw();
    wipe(data);
    data = std::move(key);
}

ConnectorInfo::ConnectorInfo(std::string address, std::int32_t port) : port(port), address(std::move(address)) {}

std::vector<unsigned char> ConnectorInfo::serialize()
{
    // The port goes out as a signed 32-bit integer, so -1 for "no connector running" survives the
    // round trip.
    return db::items::writer().text(address).number<std::int32_t>(port).done();
}

void ConnectorInfo::deserialize(const std::vector<unsigned char>& data)
{
    if (data.empty())
        return;
    db::items::reader in(data);
    address = in.text();
    port = in.number<std::int32_t>();
}
