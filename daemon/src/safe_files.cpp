#include "safe_files.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "foundation/fio.h"
#include "foundation/logger.h"
#include "nrvctl_error.h"

namespace safe_files {

namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void set_errno(std::error_code& ec)
{
    ec.assign(errno, std::generic_category());
}

descriptor open_directory_in(int at, const char* name, std::error_code& ec)
{
    descriptor dir(::openat(at, name, directory_flags));
    if (dir)
        return dir;
    set_errno(ec);
    // With O_DIRECTORY a link reads as ENOTDIR: say what it is.
    struct stat st {};
    if (errno == ENOTDIR && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        ec.assign(ELOOP, std::generic_category());
    return dir;
}

descriptor make_directory_in(int at, const char* name, mode_t mode, bool& created, std::error_code& ec)
{
    created = false;
    if (::mkdirat(at, name, mode) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        set_errno(ec);
        return {};
    }
    descriptor dir = open_directory_in(at, name, ec);
    // The umask took bits from the new directory: give them back. An
    // existing directory keeps its mode.
    if (dir && created && ::fchmod(dir.get(), mode) != 0) {
        set_errno(ec);
        return {};
    }
    return dir;
}

// setfsuid and setfsgid answer the value in force; -1 names no account and
// changes nothing.
uid_t current_fsuid()
{
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

gid_t current_fsgid()
{
    return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
}

// The C library's setgroups changes the groups of every thread of the
// process; the system call changes those of the calling thread alone.
bool set_thread_groups(const std::vector<gid_t>& groups)
{
    return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// The uid last: while the file-system uid is not 0 the kernel has taken
// root's rights over files, never the right to change these.
bool set_thread_rights(uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
{
    if (!set_thread_groups(groups))
        return false;
    ::setfsgid(gid);
    ::setfsuid(uid);
    return current_fsgid() == gid && current_fsuid() == uid;
}

// The system calls act on the calling thread alone, as the daemon needs
// (the C library has no wrapper of its own, and a library that has one
// would be a dependency for two calls).
bool thread_capabilities(acting_as::capabilities& capabilities)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, capabilities.data()) == 0;
}

bool set_thread_capabilities(const acting_as::capabilities& capabilities)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, capabilities.data()) == 0;
}

// No capability in effect; the permitted ones stay, to be given back.
bool clear_effective(const acting_as::capabilities& held)
{
    acting_as::capabilities cleared = held;
    for (__user_cap_data_struct& word : cleared)
        word.effective = 0;
    return set_thread_capabilities(cleared);
}

// The capabilities first: changing the groups needs them.
void give_back(const acting_as::capabilities& capabilities, uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
               int dumpable)
{
    if (!set_thread_capabilities(capabilities) || !set_thread_rights(uid, gid, groups)) {
        nrvl::Logger::critical("%s", "Unable to take back the daemon's own rights on files");
        std::abort();
    }
    set_dumpable(dumpable);
}

}  // namespace

void set_dumpable(int value)
{
    value = value == 1 ? 1 : 0;
    if (::prctl(PR_SET_DUMPABLE, value, 0, 0, 0) != 0 || ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != value) {
        nrvl::Logger::critical("%s", "Unable to keep the daemon's memory out of core files");
        std::abort();
    }
}

descriptor& descriptor::operator=(descriptor&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

descriptor::~descriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

location locate(const std::string& path, std::error_code& ec)
{
    location where;
    const auto slash = path.rfind('/');
    where.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (where.name.empty() || where.name == "." || where.name == "..") {
        ec = nrvctl_error::invalid_request;
        where.name.clear();
        return where;
    }
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // The links of "/proc" to another process's directories and files are
    // no symbolic links: whoever may follow one reaches what that process
    // reaches, past directories shut to him.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    where.directory = descriptor(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, parent.c_str(), &how, sizeof(how))));
    if (!where.directory) {
        set_errno(ec);
        where.name.clear();
    }
    return where;
}

descriptor open_directory(const std::string& path, std::error_code& ec)
{
    return open_directory_in(AT_FDCWD, path.c_str(), ec);
}

descriptor open_directory_at(const descriptor& directory, const std::string& name, std::error_code& ec)
{
    return open_directory_in(directory.get(), name.c_str(), ec);
}

descriptor make_directory(const std::string& path, mode_t mode, bool& created, std::error_code& ec)
{
    return make_directory_in(AT_FDCWD, path.c_str(), mode, created, ec);
}

descriptor make_directory_at(const descriptor& directory, const std::string& name, mode_t mode, bool& created,
                             std::error_code& ec)
{
    return make_directory_in(directory.get(), name.c_str(), mode, created, ec);
}

bool status(const descriptor& file, struct stat& st, std::error_code& ec)
{
    if (::fstat(file.get(), &st) == 0)
        return true;
    set_errno(ec);
    return false;
}

bool clear_mode_bits(const descriptor& file, mode_t bits, std::error_code& ec)
{
    struct stat st {};
    if (!status(file, st, ec))
        return false;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & bits) == 0)
        return true;
    if (::fchmod(file.get(), mode & ~bits) == 0)
        return true;
    set_errno(ec);
    return false;
}

bool read_regular_at(const descriptor& directory, const std::string& name, std::size_t limit,
                     std::vector<unsigned char>& data, identity& read_from, std::error_code& ec)
{
    struct stat st {};
    std::vector<unsigned char> buffer;
    if (!fio::read_regular_at(directory.get(), name, limit, buffer, st, ec)) {
        // No regular file of a container's size: the request's fault.
        if (ec == std::errc::invalid_argument || ec == std::errc::file_too_large)
            ec = nrvctl_error::invalid_request;
        return false;
    }
    data = std::move(buffer);
    read_from = {st.st_dev, st.st_ino};
    return true;
}

bool unlink_if_same_at(const descriptor& directory, const std::string& name, const identity& expected,
                       std::error_code& ec)
{
    struct stat st {};
    if (::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        set_errno(ec);
        return false;
    }
    if (S_ISDIR(st.st_mode) || st.st_dev != expected.device || st.st_ino != expected.inode) {
        ec.assign(ESTALE, std::generic_category());
        return false;
    }
    if (::unlinkat(directory.get(), name.c_str(), 0) != 0) {
        set_errno(ec);
        return false;
    }
    return true;
}

bool rights_of(uid_t uid, account_rights& rights, std::error_code& ec)
{
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (error != 0 || found == nullptr) {
        ec.assign(error != 0 ? error : ENOENT, std::generic_category());
        return false;
    }
    std::vector<gid_t> groups(32);
    int count = static_cast<int>(groups.size());
    // Too small a list gives -1 and the count it needs.
    while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(count));
    rights.uid = uid;
    rights.gid = entry.pw_gid;
    rights.groups = std::move(groups);
    return true;
}

acting_as::acting_as(const account_rights& who, std::error_code& ec)
    : m_uid(current_fsuid()), m_gid(current_fsgid()), m_dumpable(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0))
{
    const int count = ::getgroups(0, nullptr);
    if (count >= 0)
        m_groups.resize(static_cast<std::size_t>(count));
    if (count < 0 || ::getgroups(count, m_groups.data()) != count || !thread_capabilities(m_capabilities) ||
        m_dumpable < 0) {
        set_errno(ec);
        return;
    }
    errno = 0;
    // The account's rights while the capabilities are there to take them,
    // then no capability at all.
    if (!set_thread_rights(who.uid, who.gid, who.groups) || !clear_effective(m_capabilities)) {
        // errno is the groups' or the capabilities' when they were refused;
        // a refused id sets none.
        const int error = errno != 0 ? errno : EPERM;
        give_back(m_capabilities, m_uid, m_gid, m_groups, m_dumpable);
        ec.assign(error, std::generic_category());
        return;
    }
    // While a thread acts for an account nothing may dump: a core file
    // would be written with the account's rights.
    set_dumpable(0);
    m_active = true;
}

acting_as::~acting_as()
{
    if (m_active)
        give_back(m_capabilities, m_uid, m_gid, m_groups, m_dumpable);
}

}  // namespace safe_files
