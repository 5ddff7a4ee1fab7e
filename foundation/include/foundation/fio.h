#pragma once

#include <glib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/secret.h"

// Whole-file reading and writing.
//
// Every writer replaces its target atomically through write_atomic, with a
// creation mode the caller names: the umask never decides who may read a
// file (secrets 0600, bus policy files 0644).
namespace fio {

inline constexpr mode_t secret_mode = 0600;
inline constexpr mode_t public_mode = 0644;

// Replaces path with exactly data, or leaves the previous file untouched:
// writes a temporary file in the same directory, gives it exactly mode
// (whatever the umask), syncs it, renames it over path and syncs the
// directory. A symbolic link at path is replaced, never followed. Once the
// rename is done the call succeeds: a directory that will not sync after
// it is logged as a warning (the new file may not survive a crash), never
// reported as a failure, since path holds the new data. Errors: errno in
// the generic category.
bool write_atomic(const std::string& path, std::span<const uint8_t> data, mode_t mode, std::error_code& ec);

// Creates path, which must not exist yet, holding exactly data: for files a
// person keeps (key containers), where replacing one silently would lose an
// unregistered key and a readable copy would invite offline guessing. The
// file is opened O_CREAT|O_EXCL|O_NOFOLLOW, so an existing file or a
// symbolic link at path is refused (EEXIST, ELOOP) and never touched; it
// gets exactly mode whatever the umask, is written whole and synced, and the
// directory is synced. On any failure after the creation the file this call
// created is removed, nothing else. Errors: errno in the generic category.
bool write_exclusive(const std::string& path, std::span<const uint8_t> data, mode_t mode, std::error_code& ec);

// Whole file; empty text / false with errno (generic category).
std::string read(const std::string& path, std::error_code& ec);
bool read(const std::string& path, std::vector<uint8_t>& data, std::error_code& ec);
// The same for a file that holds secrets ("service.bin", "database.bin", key
// containers): the buffer moves to larger storage whenever the file turns out
// longer than its reported size, and only the secret type wipes what it leaves.
bool read(const std::string& path, foundation::secret_bytes& data, std::error_code& ec);

// A regular file of at most limit bytes, name taken in the directory
// descriptor (AT_FDCWD: a path): an open has effects of its own (a FIFO's
// waits for a writer, a device's may start it, a terminal's may become the
// caller's), so the entry is looked at through O_PATH without following a
// link at its name, and only a regular file within the limit is opened:
// that very inode, reopened through the O_PATH descriptor with the rights
// of whoever reads now. st is what was looked at. Errors, generic category:
// the open's errno; ELOOP for a link, EINVAL for another kind, EFBIG for a
// larger file (also one that grows past the limit while it is read).
bool read_regular_at(int directory, const std::string& name, std::size_t limit, std::vector<uint8_t>& data,
                     struct stat& st, std::error_code& ec);
bool read_regular_at(int directory, const std::string& name, std::size_t limit, foundation::secret_bytes& data,
                     struct stat& st, std::error_code& ec);

// write_atomic for a byte vector or text.
bool write(const std::string& path, const std::vector<uint8_t>& data, mode_t mode, std::error_code& ec);
bool write(const std::string& path, std::string_view text, mode_t mode, std::error_code& ec);

// write_atomic reporting through a GError (G_FILE_ERROR domain) ...
bool write_file(const std::string& path, const void* data, std::size_t length, mode_t mode, GError** error);
bool write_file(const std::string& path, std::string_view text, mode_t mode, GError** error);
// ... or through an error code: errno in the system category.
bool write_file(const std::string& path, const void* data, std::size_t length, mode_t mode, std::error_code& ec);
bool write_file(const std::string& path, std::string_view text, mode_t mode, std::error_code& ec);

// GLib's whole-file read; empty text with the GError set on failure.
std::string read_file(const std::string& path, GError** error);

}  // namespace fio
