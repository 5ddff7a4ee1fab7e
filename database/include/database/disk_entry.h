#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "database/entry_info.h"
#include "foundation/serializer.h"
#include "foundation/uuid.h"

namespace db {

// What the daemon knows of a disk only while it runs: the device nodes in use
// and whether the disk is mounted. Never stored.
class DiskState {
public:
    const std::string& get_krtcc_device_name() const { return krtcc_device_; }
    const std::string& get_loop_device_name() const { return loop_device_; }
    void set_krtcc_device_name(std::string name) { krtcc_device_ = std::move(name); }
    void set_loop_device_name(std::string name) { loop_device_ = std::move(name); }
    bool is_mounted() const { return mounted_; }
    void set_mount(bool mounted) { mounted_ = mounted; }

private:
    std::string krtcc_device_;
    std::string loop_device_;
    bool mounted_ = false;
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

    DiskState& state() { return state_; }
    Uuid& guid() { return guid_; }
    std::string& get_path() { return path_; }
    std::string& get_mount_directory() { return mount_directory_; }
    std::string& get_fs() { return fs_; }
    void set_path(std::string path) { path_ = std::move(path); }
    void set_mount_directory(std::string dir) { mount_directory_ = std::move(dir); }
    void set_fs(std::string fs) { fs_ = std::move(fs); }
    std::vector<unsigned char>& get_hash() { return hash_; }
    void set_hash(std::vector<unsigned char> hash) { hash_ = std::move(hash); }
    std::uint64_t get_size() const { return size_; }
    void set_size(std::uint64_t size) { size_ = size; }
    DiskStateInfo get_status() const { return status_; }
    void set_status(DiskStateInfo status) { status_ = status; }
    // No device of an earlier run survives it: a disk stored as mounted is
    // unmounted now.
    void check_status();
    std::time_t get_creation_time() const { return creation_time_; }
    void set_creation_time(std::time_t t) { creation_time_ = t; }

private:
    DiskState state_;
    std::string path_;
    std::string mount_directory_;
    std::string fs_;
    std::uint64_t size_ = 0;
    Uuid guid_;
    std::vector<unsigned char> hash_;
    DiskStateInfo status_ = DiskStateInfo::none;
    std::time_t creation_time_ = 0;
};

}  // namespace db
