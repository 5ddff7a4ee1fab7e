#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

// Files that a caller names, reached without trusting the path twice.
//
// The daemon runs as root and is handed paths by other accounts: a container
// file to read and delete, directories to make or reuse. Each helper works
// on a descriptor of the directory that holds the entry and on the entry's
// own name, never follows a symbolic link at that name, and learns what the
// entry is from the descriptor it opened, so a path swapped between two
// steps cannot make the daemon read a FIFO, hang on a device, or delete or
// change another file.
//
// Errors are errno values in the generic category (ELOOP for a symbolic
// link at the name), except where a function says otherwise. Codes are set
// on failure and left alone on success.
namespace safe_files {

// An open descriptor, closed when it goes.
class descriptor {
public:
    descriptor() = default;
    explicit descriptor(int fd) : m_fd(fd) {}
    descriptor(descriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    descriptor& operator=(descriptor&& other) noexcept;
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor();

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Which inode an entry was when it was opened.
struct identity {
    dev_t device = 0;
    ino_t inode = 0;
};

// The directory that holds path's last component, and that component.
// Symbolic links among the leading directories are followed as the caller
// wrote them; the last component is the caller's to open. A path whose last
// component is empty, "." or ".." names no entry: "nrvctl" 8196.
struct location {
    descriptor directory;
    std::string name;
};
location locate(const std::string& path, std::error_code& ec);

// A directory by its full path, or by its name in `directory`; a symbolic
// link at the name fails with ELOOP, any other kind with ENOTDIR.
descriptor open_directory(const std::string& path, std::error_code& ec);
descriptor open_directory_at(const descriptor& directory, const std::string& name, std::error_code& ec);

// A directory at path (or at name in `directory`), made with exactly `mode`
// (whatever the umask) when nothing is there; an existing one is opened as
// it is, mode and owner unchanged. `created` tells which. A symbolic link or
// another kind at the name fails as in open_directory.
descriptor make_directory(const std::string& path, mode_t mode, bool& created, std::error_code& ec);
descriptor make_directory_at(const descriptor& directory, const std::string& name, mode_t mode, bool& created,
                             std::error_code& ec);

// The file's status through its descriptor.
bool status(const descriptor& file, struct stat& st, std::error_code& ec);
// Clears the permission bits `bits` of the opened file; the others stay.
bool clear_mode_bits(const descriptor& file, mode_t bits, std::error_code& ec);

// The whole of a regular file of at most `limit` bytes, named by `name` in
// `directory`, opened once (O_RDONLY, O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC) and
// read from that descriptor; `read_from` tells which inode it was. A symbolic
// link fails with ELOOP; a FIFO, a socket, a device or a directory, and a
// file larger than the limit (also one that grows while it is read), fail
// with "nrvctl" 8196 without a byte read. Nothing waits on a writer.
bool read_regular_at(const descriptor& directory, const std::string& name, std::size_t limit,
                     std::vector<unsigned char>& data, identity& read_from, std::error_code& ec);

// Removes the entry `name` of `directory` only while it is still the inode
// `expected` and not a directory; another inode at that name, or none, stays
// untouched and fails with ESTALE or ENOENT.
bool unlink_if_same_at(const descriptor& directory, const std::string& name, const identity& expected,
                       std::error_code& ec);

}  // namespace safe_files
