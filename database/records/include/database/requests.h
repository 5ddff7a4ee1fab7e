#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Container {

// Request to create a disk for a user.
struct Disk {
    std::string user;
    std::string path;
    std::string fs;
    std::uint64_t size = 0;

    Disk() = default;
    Disk(std::string user, std::string path, std::string fs, std::uint64_t size);

    std::vector<unsigned char> serialize() const;
    void deserialize(const std::vector<unsigned char>& data);
};

// Request to register a user from a container file, or to remove a user (the
// path is then ignored).
struct Profile {
    std::string user;
    std::string path;

    Profile() = default;
    Profile(std::string user, std::string path);

    std::vector<unsigned char> serialize() const;
    void deserialize(const std::vector<unsigned char>& data);
};

}  // namespace Container

// Acts on a disk named by its identifier; for a mount the data is the disk key.
struct DiskControl {
    std::string uuid;
    std::vector<unsigned char> data;

    DiskControl() = default;
    explicit DiskControl(std::string uuid);
    DiskControl(const DiskControl&) = default;
    DiskControl(DiskControl&&) noexcept = default;
    // The data may be a disk key: it is wiped whenever the record lets go of
    // it, on assignment as on destruction.
    DiskControl& operator=(const DiskControl& other);
    DiskControl& operator=(DiskControl&& other) noexcept;
    ~DiskControl();

    std::vector<unsigned char> serialize() const;
    void deserialize(const std::vector<unsigned char>& data);
};

// Where the web connector listens; port -1 means that none runs.
struct ConnectorInfo {
    std::int32_t port = -1;
    std::string address;

    ConnectorInfo() = default;
    ConnectorInfo(std::string address, std::int32_t port);

    std::vector<unsigned char> serialize();
    void deserialize(const std::vector<unsigned char>& data);
};
