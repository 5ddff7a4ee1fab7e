#include "directory_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bounded_step.h"
#include "database/database.h"
#include "disk_paths.h"
#include "foundation/fio.h"
#include "foundation/logger.h"
#include "name_cache.h"
#include "nrvctl_error.h"
#include "places.h"

namespace directory_steps {

namespace {

int last_errno()
{
    return errno != 0 ? errno : EIO;
}

bool status_of(const safe_files::descriptor& directory, struct stat& st, std::error_code& ec)
{
    return safe_files::status(directory, st, ec);
}

// The path the directory open at fd was reached by, as the kernel keeps
// it: read without a look-up in a directory another account may list.
std::string path_of(const safe_files::descriptor& directory)
{
    return places::path_of_descriptor(directory.get());
}

// A result of a bounded step as the request's error: false with it set.
bool failed(const bounded::result& r, std::error_code& ec)
{
    ec = bounded::error_of(r);
    return false;
}

// work run as a bounded step on the directory open at `directory`, which
// it keeps open; true once it succeeded, with what it handed back in
// *handed when asked for (none is EIO), else false with its error.
bool run_on(const safe_files::descriptor& directory, const bounded::step& work, std::error_code& ec,
            sys::owned_fd* handed = nullptr)
{
    struct stat st {};
    if (!status_of(directory, st, ec))
        return false;
    bounded::result r = bounded::run(bounded::directory(st, path_of(directory)), {directory.get()}, work);
    if (!r.succeeded())
        return failed(r, ec);
    if (handed == nullptr)
        return true;
    if (!r.handed) {
        ec.assign(EIO, std::generic_category());
        return false;
    }
    *handed = std::move(r.handed);
    return true;
}

// Whether the directory open at `directory` is private: root's, and
// without others_bits.
bool is_private(const safe_files::descriptor& directory)
{
    struct stat st {};
    std::error_code ignored;
    return directory && status_of(directory, st, ignored) && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & others_bits) == 0;
}

}  // namespace

bool keep_private(const std::string& path, std::error_code& ec)
{
    // Held from the first look-up on: the names on its way stay in the
    // kernel's cache, and the open below waits on no directory's lock.
    if (!name_cache::reach(path, O_DIRECTORY, 0, ec))
        return false;
    const safe_files::descriptor directory = safe_files::open_directory(path, ec);
    struct stat st {};
    if (!directory || !status_of(directory, st, ec))
        return false;
    if (st.st_uid != 0) {
        nrvl::Logger::warning("The directory %s is not root's: the daemon keeps nothing there", path);
        ec = nrvctl_error::invalid_request;
        return false;
    }
    const mode_t was = st.st_mode & 07777;
    if ((was & others_bits) == 0)
        return true;
    const mode_t narrowed = was & ~others_bits;
    const int fd = directory.get();
    const bounded::result r = bounded::run(bounded::directory(st, path), {fd}, [fd, narrowed](int&) {
        return ::fchmod(fd, narrowed) == 0 ? 0 : last_errno();
    });
    if (!r.succeeded()) {
        nrvl::Logger::warning("The mode of %s was not narrowed: %s", path, bounded::error_of(r).message());
        return failed(r, ec);
    }
    if (!is_private(directory)) {
        ec.assign(EPERM, std::generic_category());
        return false;
    }
    nrvl::Logger::info("The directory %s was mode %o: others may no longer list it (mode %o)", path,
                       static_cast<unsigned>(was), static_cast<unsigned>(narrowed));
    return true;
}

safe_files::descriptor make_directory_at(const safe_files::descriptor& parent, const std::string& name, mode_t mode,
                                         bool& created, std::error_code& ec)
{
    created = false;
    struct stat st {};
    if (!status_of(parent, st, ec))
        return {};
    const int fd = parent.get();
    const char* entry = name.c_str();
    // The mode whatever the umask: the directory is made with no more than
    // mode, and given exactly that before anything can be in it.
    const bounded::result r = bounded::run(bounded::directory(st, path_of(parent)), {fd}, [fd, entry, mode](int&) {
        if (::mkdirat(fd, entry, mode) != 0)
            return last_errno();
        const int made = ::openat(fd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = made < 0 || ::fchmod(made, mode) != 0 ? last_errno() : 0;
        if (made >= 0)
            ::close(made);
        return error;
    });
    if (r.how == bounded::outcome::done && (r.error == 0 || r.error == EEXIST)) {
        created = r.error == 0;
        return safe_files::open_directory_at(parent, name, ec);
    }
    if (r.how == bounded::outcome::done) {
        ec.assign(r.error, std::generic_category());
        return {};
    }
    failed(r, ec);
    return {};
}

bool write_file_at(const safe_files::descriptor& directory, const std::string& name, std::span<const std::uint8_t> data,
                   mode_t mode, std::error_code& ec)
{
    // The path of the directory as this process reaches it through its
    // descriptor: write_atomic works by path, in the child.
    const std::string path = "/proc/self/fd/" + std::to_string(directory.get()) + "/" + name;
    return run_on(
        directory,
        [&path, data, mode](int&) {
            std::error_code written;
            return fio::write_atomic(path, data, mode, written) ? 0 : (written.value() != 0 ? written.value() : EIO);
        },
        ec);
}

safe_files::descriptor create_file_at(const safe_files::descriptor& directory, const std::string& name, mode_t mode,
                                      std::error_code& ec, const std::string& free_name)
{
    const int fd = directory.get();
    const char* entry = name.c_str();
    const char* other = free_name.empty() ? nullptr : free_name.c_str();
    sys::owned_fd made;
    if (!run_on(
            directory,
            [fd, entry, other, mode](int& handed) {
                struct stat taken {};
                if (other != nullptr && ::fstatat(fd, other, &taken, AT_SYMLINK_NOFOLLOW) == 0)
                    return EEXIST;
                if (other != nullptr && errno != ENOENT)
                    return last_errno();
                handed = ::openat(fd, entry, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
                return handed >= 0 ? 0 : last_errno();
            },
            ec, &made))
        return {};
    return safe_files::descriptor(made.release());
}

bool link_at(const safe_files::descriptor& directory, const std::string& from, const std::string& to,
             std::error_code& ec)
{
    const int fd = directory.get();
    const char* source = from.c_str();
    const char* target = to.c_str();
    return run_on(
        directory, [fd, source, target](int&) { return ::linkat(fd, source, fd, target, 0) == 0 ? 0 : last_errno(); },
        ec);
}

bool unlink_if_same_at(const safe_files::descriptor& directory, const std::string& name,
                       const safe_files::identity& expected, std::error_code& ec)
{
    return run_on(
        directory,
        [&directory, &name, &expected](int&) {
            std::error_code why;
            return safe_files::unlink_if_same_at(directory, name, expected, why) ? 0 : (why ? why.value() : EIO);
        },
        ec);
}

bool free_to_look_in(const safe_files::descriptor& directory, std::error_code& ec)
{
    const std::string path = path_of(directory);
    if (path.empty() || !bounded::waiting_in(path))
        return true;
    ec = bounded::held_elsewhere();
    return false;
}

bool save_database(Database& database, bool with_backup, std::error_code& ec)
{
    if (!keep_private(disk_paths::parent_of(database.path()), ec))
        return false;
    if (with_backup)
        database.backup(ec);
    return database.save(ec);
}

}  // namespace directory_steps
