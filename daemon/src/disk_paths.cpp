#include "disk_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "bounded_step.h"
#include "directory_steps.h"
#include "foundation/config_manager.h"
#include "foundation/logger.h"
#include "foundation/nrvconfig.h"
#include "foundation/nrvpath.h"
#include "name_cache.h"
#include "nrvctl_error.h"

namespace disk_paths {

namespace {

constexpr std::uint64_t largest_size = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

bool refuse(std::error_code& ec, nrvctl_error why)
{
    ec = why;
    return false;
}

// The directory by its full path, only as a real, root-only directory
// reached through real, root-only directories from "/" down: whoever may
// change one of them may put a directory of his own in the place of the
// next, and with it of the last. Each is opened from the one before without
// following a symbolic link. A directory that is not there is said as such;
// anything else that makes it unfit is `why`, and the log tells which
// directory on the way is unfit, for the machine's administrator to mend
// (the configured virtual_disk_path, for one).
safe_files::descriptor open_root_only(const std::string& path, nrvctl_error why, bool missing_as_is,
                                      std::error_code& ec)
{
    if (!is_normal_absolute(path)) {
        ec = why;
        return {};
    }
    // Held from the first look-up on, the directory keeps the names on its
    // way in the kernel's cache: the walk below waits on no directory's
    // lock.
    std::error_code opened;
    if (!name_cache::reach(path, O_DIRECTORY, RESOLVE_NO_SYMLINKS, opened)) {
        if (opened == bounded::held_elsewhere()) {
            ec = opened;
            return {};
        }
        if (opened == std::errc::no_such_file_or_directory) {
            ec = missing_as_is ? opened : make_error_code(why);
            return {};
        }
        nrvl::Logger::warning("The directory \"%s\" is refused: %s", path, opened.message());
        ec = why;
        return {};
    }
    safe_files::descriptor directory = safe_files::open_directory("/", opened);
    std::string reached = "/";
    std::string_view rest = std::string_view(path).substr(1);
    while (true) {
        struct stat st {};
        if (!directory || !safe_files::status(directory, st, opened))
            break;
        if (!is_root_only(st)) {
            opened = why;
            break;
        }
        if (rest.empty())
            return directory;
        const auto slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        reached = reached.size() == 1 ? reached + name : reached + "/" + name;
        directory = safe_files::open_directory_at(directory, name, opened);
    }
    if (missing_as_is && opened == std::errc::no_such_file_or_directory) {
        ec = opened;
        return {};
    }
    if (opened != std::errc::no_such_file_or_directory)
        nrvl::Logger::warning("The directory \"%s\" is refused: \"%s\" is not a directory of root's that only root may "
                              "change",
                              path, reached);
    ec = why;
    return {};
}

// The image at path, found before, opened for reading: the directory is
// root's alone, so the name still leads to the regular file found, proven
// by its status (st); O_NONBLOCK (no lease break is waited for) and
// O_NOCTTY all the same. "nrvctl" 8199 when it is not that file.
safe_files::descriptor open_found(const std::string& path, const struct stat& found, struct stat& st,
                                  std::error_code& ec)
{
    const safe_files::descriptor directory = open_root_only(parent_of(path), nrvctl_error::disk_not_exist, false, ec);
    if (!directory)
        return {};
    safe_files::descriptor file(
        ::openat(directory.get(), name_of(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != found.st_dev ||
        st.st_ino != found.st_ino) {
        refuse(ec, nrvctl_error::disk_not_exist);
        return {};
    }
    return file;
}

}  // namespace

bool is_normal_absolute(std::string_view path)
{
    if (path.size() < 2 || path.front() != '/')
        return false;
    std::string_view rest = path.substr(1);
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (component.empty() || component == "." || component == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        rest.remove_prefix(slash + 1);
    }
}

std::string parent_of(std::string_view path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

std::string name_of(std::string_view path)
{
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> image_directories(std::error_code& ec)
{
    std::vector<std::string> directories{nrvpath::vd_image_dir};
    // The file is held from its first look-up on, which keeps its name in
    // the kernel's cache for the reader's own.
    std::error_code unread;
    if (!name_cache::reach(nrvpath::config_file, 0, 0, unread)) {
        if (unread == bounded::held_elsewhere())
            ec = unread;
        return directories;
    }
    const config_manager config(nrvpath::config_file);
    // The configuration's reader strips trailing slashes; a value that is
    // not a normal absolute path names no directory.
    const std::string configured = config.read(nrvconfig::virtual_disk_path, unread);
    if (is_normal_absolute(configured) && configured != directories.front())
        directories.push_back(configured);
    return directories;
}

bool is_root_only(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool check_new_image(const std::string& path, std::uint64_t size, const std::vector<std::string>& directories,
                     new_image& image, std::error_code& ec)
{
    if (size == 0 || size > largest_size || !is_normal_absolute(path))
        return refuse(ec, nrvctl_error::invalid_request);
    const std::string parent = parent_of(path);
    if (std::find(directories.begin(), directories.end(), parent) == directories.end())
        return refuse(ec, nrvctl_error::invalid_request);
    // The daemon's own names in an image directory begin with "." (an
    // unfinished Create's, which the start-up takes for its leftover): no
    // image may be taken for one of them.
    if (name_of(path).front() == '.')
        return refuse(ec, nrvctl_error::invalid_request);
    safe_files::descriptor directory = open_root_only(parent, nrvctl_error::invalid_request, true, ec);
    if (!directory)
        return false;
    image.directory = std::move(directory);
    image.name = name_of(path);
    return true;
}

bool make_image(new_image& image, std::uint64_t size, std::error_code& ec)
{
    const auto fail = [&ec](int error) {
        ec.assign(error, std::system_category());
        return false;
    };
    // O_EXCL never follows a link at the name: whatever is there stays. The
    // name is made in a bounded step: the directory is every account's to
    // list (directory_steps.h).
    std::error_code refused;
    safe_files::descriptor file =
        directory_steps::create_file_at(image.directory, image.name, 0600, refused, image.free_name);
    if (!file) {
        if (refused.category() == std::generic_category())
            return fail(refused.value());
        ec = refused;
        return false;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return fail(errno);
    image.made = {st.st_dev, st.st_ino};
    image.file = std::move(file);
    // The daemon runs with umask 0; the mode is set whatever it is. The file
    // is root's alone from its making: nobody else holds its lock.
    int error = ::fchmod(image.file.get(), 0600) == 0 ? 0 : errno;
    if (error == 0)
        error = ::posix_fallocate(image.file.get(), 0, static_cast<off_t>(size));
    if (error != 0) {
        remove_image(image);
        return fail(error);
    }
    return true;
}

void remove_image(const new_image& image)
{
    if (!image.file)
        return;
    std::error_code ignored;
    directory_steps::unlink_if_same_at(image.directory, image.name, image.made, ignored);
}

bool check_image(const std::string& path, struct stat& found, std::error_code& ec)
{
    if (!is_normal_absolute(path))
        return refuse(ec, nrvctl_error::disk_not_exist);
    const safe_files::descriptor directory = open_root_only(parent_of(path), nrvctl_error::disk_not_exist, false, ec);
    if (!directory)
        return false;
    std::error_code unreached;
    if (!name_cache::reach(path, O_NOFOLLOW, RESOLVE_NO_SYMLINKS, unreached))
        return refuse(ec, unreached == bounded::held_elsewhere() ? nrvctl_error::held_elsewhere
                                                                 : nrvctl_error::disk_not_exist);
    // O_PATH: nothing of the file is opened, a FIFO cannot hold the daemon,
    // and a link at the name is the link itself, not what it points at.
    const safe_files::descriptor file(
        ::openat(directory.get(), name_of(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return refuse(ec, nrvctl_error::disk_not_exist);
    found = st;
    return true;
}

bool keep_image_for_root(const std::string& path, const struct stat& found, std::error_code& ec)
{
    if (found.st_uid == 0 && found.st_gid == 0 && (found.st_mode & 07777) == 0600)
        return true;
    struct stat st {};
    const safe_files::descriptor file = open_found(path, found, st, ec);
    if (!file)
        return false;
    // The mode first: until the owner changes, only the owner it had may
    // open the file, never others whom its old mode let in. A change of
    // either waits for the file's lock, which the owner it had holds as
    // long as she likes while she may write it (a write from a page that
    // never comes): a bounded step.
    const int fd = file.get();
    const bounded::result r = bounded::run(bounded::file(st), {fd}, [fd](int&) {
        return ::fchmod(fd, 0600) == 0 && ::fchown(fd, 0, 0) == 0 ? 0 : (errno != 0 ? errno : EIO);
    });
    if (!r.succeeded()) {
        ec = bounded::error_of(r);
        return false;
    }
    nrvl::Logger::info("The image %s is root's alone from now on", path);
    return true;
}

bool open_by_none(const std::string& path, const struct stat& found, std::error_code& ec)
{
    struct stat st {};
    const safe_files::descriptor file = open_found(path, found, st, ec);
    if (!file)
        return false;
    if (::fcntl(file.get(), F_SETLEASE, F_WRLCK) == 0) {
        ::fcntl(file.get(), F_SETLEASE, F_UNLCK);
        return true;
    }
    if (errno == EAGAIN) {
        nrvl::Logger::warning("The image %s is open elsewhere: it is not mounted while it is", path);
        ec = nrvctl_error::held_elsewhere;
        return false;
    }
    nrvl::Logger::warning("Whether the image %s is open elsewhere cannot be told: %s", path,
                          std::generic_category().message(errno));
    return true;
}

bool check_mount_directory(const std::string& directory, std::error_code& ec)
{
    if (!is_normal_absolute(directory) || parent_of(directory) != nrvpath::vd_mount_dir)
        return refuse(ec, nrvctl_error::mount_directory_not_exist);
    const safe_files::descriptor shared =
        open_root_only(nrvpath::vd_mount_dir, nrvctl_error::mount_directory_not_exist, false, ec);
    if (!shared)
        return false;
    // What the kernel has cached alone: a look reaches the root of what is
    // mounted there, which may be the owner's FUSE file system, whose
    // server need never answer.
    struct statx st {};
    const int looked =
        ::statx(shared.get(), name_of(directory).c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE, &st);
    if (looked != 0 || (st.stx_mask & STATX_TYPE) == 0 || !S_ISDIR(st.stx_mode))
        return refuse(ec, nrvctl_error::mount_directory_not_exist);
    return true;
}

}  // namespace disk_paths
