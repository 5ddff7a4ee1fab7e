#include "foundation/fio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fd.h"
#include "foundation/logger.h"

namespace fio {

using foundation::detail::unique_fd;

namespace {

void set_errno(std::error_code& ec, const std::error_category& category)
{
    ec.assign(errno, category);
}

bool write_all(int fd, const uint8_t* data, std::size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads to the end of the file: /proc and /sys files report size 0.
template <typename Buffer>
bool read_all(const std::string& path, Buffer& out, std::error_code& ec)
{
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        set_errno(ec, std::generic_category());
        return false;
    }
    out.clear();
    // Read straight into the caller's buffer: files such as "service.bin"
    // hold secrets, and a staging copy on the stack would outlive the call.
    std::size_t want = 65536;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        want = static_cast<std::size_t>(st.st_size) + 1;
    }
    out.reserve(want);
    std::size_t used = 0;
    while (true) {
        if (out.capacity() == used) {
            out.reserve(used * 2);
        }
        out.resize(out.capacity());
        ssize_t n = ::read(fd.get(), reinterpret_cast<char*>(out.data()) + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            out.resize(used);
            set_errno(ec, std::generic_category());
            return false;
        }
        if (n == 0) {
            out.resize(used);
            return true;
        }
        used += static_cast<std::size_t>(n);
    }
}

template <typename Buffer>
bool read_regular(int directory, const std::string& name, std::size_t limit, Buffer& out, struct stat& st,
                  std::error_code& ec)
{
    const unique_fd entry(::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry || ::fstat(entry.get(), &st) != 0) {
        set_errno(ec, std::generic_category());
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        ec = std::make_error_code(std::errc::file_too_large);
        return false;
    }
    // A regular file ignores O_NOCTTY and O_NONBLOCK; they stay as a guard.
    const std::string reopen = "/proc/self/fd/" + std::to_string(entry.get());
    const unique_fd fd(::open(reopen.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        set_errno(ec, std::generic_category());
        return false;
    }
    // One byte over the limit tells a file that grew since fstat.
    out.assign(static_cast<std::size_t>(st.st_size) + 1, 0);
    std::size_t used = 0;
    while (true) {
        if (used == out.size()) {
            if (used > limit)
                break;
            out.resize(std::min(limit + 1, used * 2));
        }
        const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.clear();
            set_errno(ec, std::generic_category());
            return false;
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit) {
        out.clear();
        ec = std::make_error_code(std::errc::file_too_large);
        return false;
    }
    out.resize(used);
    return true;
}

std::string dir_of(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string base_of(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool write_atomic(const std::string& path, std::span<const uint8_t> data, mode_t mode, std::error_code& ec)
{
    const std::string base = base_of(path);
    if (base.empty() || base == "." || base == "..") {
        ec.assign(EISDIR, std::generic_category());
        return false;
    }
    const std::string dir = dir_of(path);
    // mkostemp creates the name exclusively (O_EXCL), so nothing planted
    // at the temporary name is ever followed.
    std::string temp = dir + "/." + base + ".XXXXXX";
    unique_fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        set_errno(ec, std::generic_category());
        return false;
    }
    bool renamed = false;
    auto discard = [&]() {
        if (!renamed) {
            int saved = errno;
            ::unlink(temp.c_str());
            errno = saved;
        }
    };
    if (::fchmod(fd.get(), mode & 07777) != 0 || !write_all(fd.get(), data.data(), data.size()) ||
        ::fsync(fd.get()) != 0 || !fd.close()) {
        set_errno(ec, std::generic_category());
        discard();
        return false;
    }
    // rename replaces a symbolic link at path instead of following it.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        set_errno(ec, std::generic_category());
        discard();
        return false;
    }
    renamed = true;
    // From here on every reader finds the new file, and so must the caller:
    // one that took the write for failed would undo in memory what the file
    // now holds. Only the new name's durability is in doubt when the
    // directory will not sync. It is not tried again: after a failed sync
    // the kernel may report the next one clean without having written
    // anything.
    unique_fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd || ::fsync(dirfd.get()) != 0) {
        const int error = errno;
        nrvl::Logger::warning("\"%s\" was replaced, but its directory could not be synced: %s", path,
                              std::generic_category().message(error));
    }
    return true;
}

bool write_exclusive(const std::string& path, std::span<const uint8_t> data, mode_t mode, std::error_code& ec)
{
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (!fd) {
        set_errno(ec, std::generic_category());
        return false;
    }
    // The name is ours from here on: O_EXCL guarantees this run made it, so
    // removing it on failure cannot take anybody else's file.
    auto discard = [&]() {
        int saved = errno;
        fd.close();
        ::unlink(path.c_str());
        errno = saved;
    };
    // fchmod, since the umask narrowed the mode open applied.
    if (::fchmod(fd.get(), mode & 07777) != 0 || !write_all(fd.get(), data.data(), data.size()) ||
        ::fsync(fd.get()) != 0) {
        set_errno(ec, std::generic_category());
        discard();
        return false;
    }
    if (!fd.close()) {
        set_errno(ec, std::generic_category());
        ::unlink(path.c_str());
        return false;
    }
    unique_fd dirfd(::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd || ::fsync(dirfd.get()) != 0) {
        // Without the directory synced the new name may not survive a crash;
        // the caller would report success for a file that can vanish.
        set_errno(ec, std::generic_category());
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

std::string read(const std::string& path, std::error_code& ec)
{
    std::string text;
    if (!read_all(path, text, ec)) {
        return {};
    }
    return text;
}

bool read(const std::string& path, std::vector<uint8_t>& data, std::error_code& ec)
{
    return read_all(path, data, ec);
}

bool read(const std::string& path, foundation::secret_bytes& data, std::error_code& ec)
{
    return read_all(path, data, ec);
}

bool read_regular_at(int directory, const std::string& name, std::size_t limit, std::vector<uint8_t>& data,
                     struct stat& st, std::error_code& ec)
{
    return read_regular(directory, name, limit, data, st, ec);
}

bool read_regular_at(int directory, const std::string& name, std::size_t limit, foundation::secret_bytes& data,
                     struct stat& st, std::error_code& ec)
{
    return read_regular(directory, name, limit, data, st, ec);
}

bool write(const std::string& path, const std::vector<uint8_t>& data, mode_t mode, std::error_code& ec)
{
    return write_atomic(path, data, mode, ec);
}

bool write(const std::string& path, std::string_view text, mode_t mode, std::error_code& ec)
{
    return write_atomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                        mode, ec);
}

bool write_file(const std::string& path, const void* data, std::size_t length, mode_t mode, std::error_code& ec)
{
    std::error_code local;
    if (!write_atomic(path, std::span<const uint8_t>(static_cast<const uint8_t*>(data), length), mode, local)) {
        ec.assign(local.value(), std::system_category());
        return false;
    }
    return true;
}

bool write_file(const std::string& path, std::string_view text, mode_t mode, std::error_code& ec)
{
    return write_file(path, text.data(), text.size(), mode, ec);
}

bool write_file(const std::string& path, const void* data, std::size_t length, mode_t mode, GError** error)
{
    std::error_code ec;
    if (!write_file(path, data, length, mode, ec)) {
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(ec.value()), "%s: %s", path.c_str(),
                    g_strerror(ec.value()));
        return false;
    }
    return true;
}

bool write_file(const std::string& path, std::string_view text, mode_t mode, GError** error)
{
    return write_file(path, text.data(), text.size(), mode, error);
}

std::string read_file(const std::string& path, GError** error)
{
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, error)) {
        return {};
    }
    std::string text(contents, length);
    g_free(contents);
    return text;
}

}  // namespace fio
