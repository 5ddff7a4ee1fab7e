#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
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
// wrote them, but no link of "/proc" to another process's directory or file
// (its working directory, its root, a descriptor it holds: ELOOP), which
// would lead past what the caller may reach; the last component is the
// caller's to open. The directory is
// held by an O_PATH descriptor: searching the way to it is enough, as for
// any open of the path, and nothing of it is read. A path whose last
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
// `directory`; `read_from` tells which inode it was. The entry is first
// taken with O_PATH and O_NOFOLLOW, which opens nothing of it, and looked
// at; only a regular file within the limit is then opened for reading, and
// that very inode (through the O_PATH descriptor, so the name cannot be
// swapped meanwhile), with O_NOCTTY and O_NONBLOCK. A symbolic link fails
// with ELOOP; a FIFO, a socket, a device or a directory, and a file larger
// than the limit (also one that grows while it is read), fail with
// "nrvctl" 8196 without being opened or a byte read. Nothing waits on a
// writer, no device acts on an open, and no terminal becomes the caller's.
// Needs "/proc".
bool read_regular_at(const descriptor& directory, const std::string& name, std::size_t limit,
                     std::vector<unsigned char>& data, identity& read_from, std::error_code& ec);

// Removes the entry `name` of `directory` only while it is still the inode
// `expected` and not a directory; another inode at that name, or none, stays
// untouched and fails with ESTALE or ENOENT.
bool unlink_if_same_at(const descriptor& directory, const std::string& name, const identity& expected,
                       std::error_code& ec);

// What an account may do with files: its uid, its group and the other
// groups the account database gives it.
struct account_rights {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};
// The rights of the account of uid; ENOENT for a uid the account database
// does not know.
bool rights_of(uid_t uid, account_rights& rights, std::error_code& ec);

// Every change of credentials sets the process's dumpable flag to the
// machine's setting (fs.suid_dumpable), whatever the daemon had made it:
// after one, the flag the process had is put back with this, and read
// back. One that only a change of credentials gives (2, dumps readable by
// root alone) cannot be set, and becomes 0. A process whose flag does not
// read back ends: it must not serve on where its memory, keys included,
// could reach a core file.
void set_dumpable(int value);

// While it lives, the calling thread reaches files with `who`'s rights
// alone: its file-system uid and gid and its groups are `who`'s, so every
// open, search, read and removal is checked as they would be for `who`, and
// no capability of root's is in effect: neither its rights over files nor
// the others that open files too (looking into another account's process
// opens its memory map and its directories). The permitted capabilities
// stay, which is how they are given back. Only the calling thread changes:
// another thread keeps root's rights, never gets `who`'s. Everything is
// given back when it goes, an exception leaving the scope included; a
// thread that cannot be given its rights back ends the process, which must
// not serve on with another account's rights. `active` tells whether the
// rights were taken; if not, nothing changed and ec holds why.
class acting_as {
public:
    // The thread's capabilities as the kernel gives them: two words.
    using capabilities = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

    acting_as(const account_rights& who, std::error_code& ec);
    ~acting_as();
    acting_as(const acting_as&) = delete;
    acting_as& operator=(const acting_as&) = delete;

    bool active() const { return m_active; }

private:
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::vector<gid_t> m_groups;
    capabilities m_capabilities{};
    int m_dumpable = 0;
    bool m_active = false;
};

}  // namespace safe_files
