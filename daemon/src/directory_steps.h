#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "safe_files.h"

class Database;

// The changes the daemon makes to its directories: entries made, replaced
// or removed, and modes narrowed.
//
// Each such change takes the directory's lock for writing, and any process
// that may list a directory can hold that lock for reading as long as it
// likes (getdents64 into a page that never comes: bounded_step.h). So a
// directory the daemon keeps its own files in ("/nrv", the database's) is
// one that no other account may list: its owner root, group and others
// without read or write (they may still search it, as the session opener
// looks its files up); and where a directory must stay listable (the
// image directories, which the web connector lists for the administrator;
// the bus's policy directory; "/" for "/nrv"), or its mode must first be
// narrowed, the change is a bounded step, waiting on that directory. A step
// not done in time answers "nrvctl" 8214; what it may still do late is an
// entry that a later request or start looks for, never one that undoes
// what the daemon moved on to.
//
// Errors are set on failure and left alone on success; errno values in the
// generic category but for 8214.
namespace directory_steps {

// The bits a private directory has none of: group and others may neither
// list nor change it.
inline constexpr mode_t others_bits = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// The directory at path (reached as name_cache::reach reaches it, and held)
// made private: root's as it must be ("nrvctl" 8196
// otherwise: it is not the daemon's to take), others_bits cleared in a
// bounded step when any is set, and the mode read back. A change is
// logged. A path that is no directory: its error. A descriptor another
// account opened while the mode let it in lists it still: the kernel can
// tell of no such descriptor (README, "What it does not do").
bool keep_private(const std::string& path, std::error_code& ec);

// A directory made at `name` in `parent` with exactly `mode` when nothing
// is there (created says so), or the one there opened as it is; in a
// bounded step waiting on parent. A symbolic link or another kind at the
// name fails as safe_files::open_directory does.
safe_files::descriptor make_directory_at(const safe_files::descriptor& parent, const std::string& name, mode_t mode,
                                         bool& created, std::error_code& ec);

// The file `name` in `directory` replaced whole by data with exactly
// `mode`, as fio::write_atomic replaces a file (a temporary name, synced,
// renamed over it), in a bounded step waiting on directory.
bool write_file_at(const safe_files::descriptor& directory, const std::string& name, std::span<const std::uint8_t> data,
                   mode_t mode, std::error_code& ec);

// A new file at `name` in `directory`, made exclusively (a name already
// taken, a symbolic link included, is EEXIST and stays untouched) with
// `mode`, in a bounded step waiting on directory; its descriptor, open for
// reading and writing, comes back. With `free_name` given, only while
// nothing is at that name either (EEXIST), looked at in the same step: a
// look-up there may wait as long as the making.
safe_files::descriptor create_file_at(const safe_files::descriptor& directory, const std::string& name, mode_t mode,
                                      std::error_code& ec, const std::string& free_name = {});

// A second name `to` in `directory` for the entry `from` there (linkat; a
// name already taken stays as it is: EEXIST), in a bounded step waiting on
// directory.
bool link_at(const safe_files::descriptor& directory, const std::string& from, const std::string& to,
             std::error_code& ec);

// safe_files::unlink_if_same_at, in a bounded step waiting on directory.
bool unlink_if_same_at(const safe_files::descriptor& directory, const std::string& name,
                       const safe_files::identity& expected, std::error_code& ec);

// Whether a step given up on still waits on the directory: a look-up there
// that misses the kernel's cache would queue behind it. "nrvctl" 8214 then.
bool free_to_look_in(const safe_files::descriptor& directory, std::error_code& ec);

// The database backed up and saved, only once its directory is proven
// private (keep_private): the backup and the save make, rename and remove
// names there on the daemon's thread. A directory that is not is the
// request's error, and nothing is written.
bool save_database(Database& database, bool with_backup, std::error_code& ec);

}  // namespace directory_steps
