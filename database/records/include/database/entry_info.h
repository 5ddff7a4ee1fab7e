#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Kind of a database entry as it travels: 4096 administrator, 8192 user.
enum class entry_type : unsigned int {
    admin = 0x1000,
    user = 0x2000,
};

// State of a user's disk, stored and sent as a signed 32-bit integer.
enum class DiskStateInfo : int {
    none = 0,
    created = 1,
    mounted = 2,
    unmounted = 3,
};

// Summary of an administrator or user that the daemon sends to clients; for a
// user who owns a disk it carries the disk's part too.
class EntryInfo {
public:
    struct Extended {
        std::string uuid;
        std::string path;
        std::uint64_t size = 0;
        std::time_t creation_time = 0;
        DiskStateInfo status = DiskStateInfo::none;

        Extended() = default;
        Extended(std::string uuid, std::string path, std::uint64_t size, std::time_t creation_time,
                 DiskStateInfo status);
        Extended(const Extended&) = default;
        Extended(Extended&&) noexcept = default;
        Extended& operator=(const Extended&) = default;
        Extended& operator=(Extended&&) noexcept = default;

        void clear();
        explicit operator bool() const { return status != DiskStateInfo::none; }
    };

    bool extend = false;
    std::string name;
    std::uint64_t id = 0;
    std::time_t container_time = 0;
    entry_type type = entry_type::user;
    Extended disk;

    EntryInfo() = default;
    EntryInfo(std::string name, std::uint64_t id, std::time_t container_time, entry_type type);
    EntryInfo(std::string name, std::uint64_t id, std::time_t container_time, entry_type type, Extended disk);

    std::vector<unsigned char> serialize() const;
    void deserialize(const std::vector<unsigned char>& data);
    bool is_extend() const { return extend; }
};

// Name, identifier and kind of an entry: what a session opener needs to know
// about whom it opens a session for.
class entry_profile {
public:
    std::string name;
    std::uint64_t id = 0;
    entry_type type = entry_type::user;

    entry_profile() = default;
    entry_profile(std::string name, std::uint64_t id, entry_type type);

    std::vector<unsigned char> serialize() const;
    // The reader keeps the name its callers already use.
    void desiarialize(const std::vector<unsigned char>& data);
    void deserialize(const std::vector<unsigned char>& data) { desiarialize(data); }
};
