/*
 * Holds the record of a user's virtual disk. DiskEntry keeps the fields that describe the disk,
 * plus a DiskState for the devices and mount flag of the current run. The record is encoded on its
 * own through serialize and deserialize, or through write_items and read as part of a larger
 * buffer. The getters return mutable references, so callers change most fields in place rather
 * than through the setters.
 */
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "database/entry_info.h"
#include "foundation/serializer.h"
#include "foundation/uuid.h"

namespace db {

namespace codec {
class list_writer;
}  // namespace codec

// What the daemon knows of a disk only while it runs: the device nodes in use
// and whether the disk is mounted. Never stored.
class DiskState {
public:
    const std::string& get_krtcc_device_name() const { return m_krtcc_device; }
    const std::string& get_loop_device_name() const { return m_loop_device; }
    void set_krtcc_device_name(std::string name) { m_krtcc_device = std::move(name); }
    void set_loop_device_name(std::string name) { m_loop_device = std::move(name); }
    bool is_mounted() const { return m_mounted; }
    void set_mount(bool mounted) { m_mounted = mounted; }

private:
    std::string m_krtcc_device;
    std::string m_loop_device;
    bool m_mounted = false;
};

// The record of a user's virtual disk.
class DiskEntry : public Serialized {
public:
    DiskEntry() = default;
    DiskEntry(const DiskEntry&) = default;
    DiskEntry& operator=(const DiskEntry&) = default;
    DiskEntry(DiskEntry&& other) noexcept;
    DiskEntry& operator=(DiskEntry&& other) noexcept;
    ~DiskEntry() override = default;

    std::vector<unsigned char> serialize() const override;
    void deserialize(const std::vector<unsigned char>& data) override;
    // Writes the record into a writer the caller owns, so it can be part of a larger list; read
    // parses such bytes from a span rather than an owned vector.
    void write_items(codec::list_writer& out) const;
    void read(std::span<const unsigned char> data);

    // Returned by reference: device names and the mount flag are changed on the entry's own state
    // object.
    DiskState& state() { return m_state; }
    Uuid& guid() { return m_guid; }
    std::string& get_path() { return m_path; }
    std::string& get_mount_directory() { return m_mount_directory; }
    std::string& get_fs() { return m_fs; }
    void set_path(std::string path) { m_path = std::move(path); }
    void set_mount_directory(std::string dir) { m_mount_directory = std::move(dir); }
    void set_fs(std::string fs) { m_fs = std::move(fs); }
    std::vector<unsigned char>& get_hash() { return m_hash; }
    void set_hash(std::vector<unsigned char> hash) { m_hash = std::move(hash); }
    std::uint64_t get_size() const { return m_size; }
    void set_size(std::uint64_t size) { m_size = size; }
    // The status is returned by value; a fresh entry reports none, and its size and creation time
    // start at 0.
    DiskStateInfo get_status() const { return m_status; }
    void set_status(DiskStateInfo status) { m_status = status; }
    // No device of an earlier run survives it: a disk stored as mounted is
    // unmounted now.
    void check_status();
    std::time_t get_creation_time() const { return m_creation_time; }
    void set_creation_time(std::time_t t) { m_creation_time = t; }

private:
    DiskState m_state;
    std::string m_path;
    std::string m_mount_directory;
    std::string m_fs;
    std::uint64_t m_size = 0;
    Uuid m_guid;
    std::vector<unsigned char> m_hash;
    DiskStateInfo m_status = DiskStateInfo::none;
    std::time_t m_creation_time = 0;
};

}  // namespace db
