/*
 * Opens paths with openat2 and O_PATH, first from the kernel's name cache alone and, only when
 * that gives EAGAIN, by a look-up in a bounded step that waits in the path's directory. reach
 * keeps a duplicate of each descriptor it returns in a per-path map. It replaces that copy when
 * the path now leads to another file, and drops entries whose file has no links left or whose path
 * fails to resolve. status and status_at stat what was opened; status_at looks beneath a directory
 * descriptor and keeps nothing.
 */
#include "name_cache.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "bounded_step.h"
#include "disk_paths.h"

namespace name_cache {

namespace {

int open_how(int at, const char* path, int flags, unsigned resolve)
{
    struct open_how how {};
    // O_PATH and O_CLOEXEC are always added. The result is the raw descriptor, or -1 with errno
    // set.
    how.flags = static_cast<unsigned long long>(O_PATH | O_CLOEXEC | flags);
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, at, path, &how, sizeof(how)));
}

bool same(const struct stat& a, const struct stat& b)
{
    // Device and inode together identify a file; other fields, such as the times, may differ for
    // the same file.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What the thread reached, by the path it reached it by. An entry whose
// last name went (an image removed) is let go of, so that its space comes
// free.
std::map<std::string, safe_files::descriptor>& held()
{
    // A function-local static map shared by every call in the process, keyed by the path exactly
    // as it was passed to reach.
    static std::map<std::string, safe_files::descriptor> entries;
    return entries;
}

void let_go_of_removed()
{
    auto& entries = held();
    for (auto it = entries.begin(); it != entries.end();) {
        struct stat st {};
        // An entry whose fstat fails is dropped as well, so a descriptor that can no longer be
        // read is not kept.
        if (::fstat(it->second.get(), &st) != 0 || st.st_nlink == 0)
            it = entries.erase(it);
        else
            ++it;
    }
}

safe_files::descriptor copy_of(const safe_files::descriptor& fd, std::error_code& ec)
{
    // The duplicate is a separate descriptor, so the map and the caller can each close their own.
    safe_files::descriptor copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy)
        ec.assign(errno, std::generic_category());
    return copy;
}

// The look-up of name in the directory at `at` (AT_FDCWD for an absolute
// name) in a bounded step waiting in the directory at `where`, its
// descriptor handed back.
safe_files::descriptor looked_up(int at, const std::string& where, const std::string& name, int flags, unsigned resolve,
                                 std::error_code& ec)
{
    // While an earlier step that was given up on still waits in this directory, a new step is
    // refused at once instead of queueing behind it.
    if (bounded::waiting_in(where)) {
        ec = bounded::held_elsewhere();
        return {};
    }
    const char* entry = name.c_str();
    std::vector<int> keep;
    if (at != AT_FDCWD)
        keep.push_back(at);
    bounded::result r =
        bounded::run(bounded::waits_on{"look-up in " + where, where}, keep, [at, entry, flags, resolve](int& handed) {
            handed = open_how(at, entry, flags, resolve);
            // A failed open that leaves errno at 0 still reports a failure, as EIO.
            return handed >= 0 ? 0 : (errno != 0 ? errno : EIO);
        });
    // When the step ran to its end but the open failed, that errno is the answer. A step that
    // ended otherwise, or succeeded without handing back a descriptor, takes bounded::error_of or
    // EIO.
    if (r.how == bounded::outcome::done && r.error != 0) {
        ec.assign(r.error, std::generic_category());
        return {};
    }
    if (!r.succeeded() || !r.handed) {
        ec = r.succeeded() ? std::error_code(EIO, std::generic_category()) : bounded::error_of(r);
        return {};
    }
    return safe_files::descriptor(r.handed.release());
}

}  // namespace

safe_files::descriptor cached(const std::string& path, int flags, unsigned resolve, std::error_code& ec)
{
    safe_files::descriptor fd(open_how(AT_FDCWD, path.c_str(), flags, resolve | RESOLVE_CACHED));
    if (!fd)
        ec.assign(errno, std::generic_category());
    return fd;
}

safe_files::descriptor reach(const std::string& path, int flags, unsigned resolve, std::error_code& ec)
{
    let_go_of_removed();
    std::error_code missed;
    safe_files::descriptor fd = cached(path, flags, resolve, missed);
    // Any error other than EAGAIN means the path does not resolve now, so its held entry is
    // dropped as well.
    if (!fd && missed != std::errc::resource_unavailable_try_again) {
        held().erase(path);
        ec = missed;
        return {};
    }
    if (!fd) {
        fd = looked_up(AT_FDCWD, disk_paths::parent_of(path), path, flags, resolve, ec);
        if (!fd)
            return {};
    }
    struct stat now {};
    struct stat before {};
    auto& entries = held();
    const auto it = entries.find(path);
    if (::fstat(fd.get(), &now) != 0) {
        ec.assign(errno, std::generic_category());
        return {};
    }
    // The copy is stored when the path is new to the map, when the held descriptor cannot be read,
    // or when it names a different file. A failed copy only skips the store, and the caller still
    // gets fd.
    if (it == entries.end() || ::fstat(it->second.get(), &before) != 0 || !same(before, now)) {
        std::error_code uncopied;
        safe_files::descriptor kept = copy_of(fd, uncopied);
        if (kept)
            entries[path] = std::move(kept);
    }
    return fd;
}

namespace {

// The status of what was reached; false with none reached or unreadable.
bool status_of(const safe_files::descriptor& fd, struct stat& st, std::error_code& ec)
{
    // With no descriptor, ec was already set by reach or looked_up, so it is left alone here.
    if (!fd)
        return false;
    if (::fstat(fd.get(), &st) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

}  // namespace

bool status(const std::string& path, int flags, unsigned resolve, struct stat& st, std::error_code& ec)
{
    return status_of(reach(path, flags, resolve, ec), st, ec);
}

bool status_at(const safe_files::descriptor& directory, const std::string& where, const std::string& name,
               struct stat& st, std::error_code& ec)
{
    // RESOLVE_BENEATH keeps the look-up within directory, and O_NOFOLLOW makes a symbolic link be
    // stat'ed itself.
    safe_files::descriptor fd(open_how(directory.get(), name.c_str(), O_NOFOLLOW, RESOLVE_BENEATH | RESOLVE_CACHED));
    if (!fd && errno != EAGAIN) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    if (!fd)
        fd = looked_up(directory.get(), where, name, O_NOFOLLOW, RESOLVE_BENEATH, ec);
    return status_of(fd, st, ec);
}

}  // namespace name_cache
