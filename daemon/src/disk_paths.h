#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "safe_files.h"

// Where a disk's image and mount directory may be, and how the daemon
// reaches them.
//
// The daemon is root; an image path comes from an administrator's request
// and is acted on long after, and a mount directory sits in a tree users
// can see. So an image is only ever made or opened inside a directory that
// only root can change, through one descriptor of that directory and
// without following a symbolic link at its name, and a disk is only
// mounted on a real directory inside "/nrv", which only root can change:
// nobody else can swap what the daemon checked for something else before
// it acts on it. The same holds for every directory above them: each is
// reached from "/" without following a symbolic link and must be root's
// and not writable by group or others, or the directory is refused and the
// log names the one on the way that is not.
namespace disk_paths {

// Whether the path is absolute and normalised: every component non-empty
// and neither "." nor "..", no trailing "/", and not "/" alone.
bool is_normal_absolute(std::string_view path);

// The path's directory ("/var/nrvvd" for "/var/nrvvd/a.img") and last
// component; for a path that is_normal_absolute accepts.
std::string parent_of(std::string_view path);
std::string name_of(std::string_view path);

// The directories a new image may be made in: "/var/nrvvd", and the
// configured virtual_disk_path when it is set and differs. A configuration
// not read in time leaves "/var/nrvvd" alone, and ec "nrvctl" 8214.
std::vector<std::string> image_directories(std::error_code& ec);

// A directory that only root can change: owned by root, not writable by
// group or others.
bool is_root_only(const struct stat& st);

// A new disk's image, made inside its checked directory.
struct new_image {
    safe_files::descriptor directory;
    std::string name;
    // A name in the directory that must be free when the image is made
    // (its own, linked to it once it is finished), or none.
    std::string free_name;
    safe_files::descriptor file;
    safe_files::identity made;
};

// Checks Create's image path and size: the path normalised and absolute,
// naming a file directly inside one of `directories` whose name does not
// begin with "." (the daemon's own names there do), the directory opened
// once and root-only, as every directory above it; the size between 1 and
// the largest off_t. Any
// refusal is "nrvctl" 8196 (a directory that does not exist: ENOENT, generic
// category), and nothing is made. On success `image` holds the opened
// directory and the name.
bool check_new_image(const std::string& path, std::uint64_t size, const std::vector<std::string>& directories,
                     new_image& image, std::error_code& ec);

// Makes the checked image: created exclusively (a name already taken, a
// symbolic link included, gives EEXIST and stays untouched, as does one at
// free_name) with mode 0600,
// and the whole size reserved. System category. A file whose reservation
// failed is removed again.
bool make_image(new_image& image, std::uint64_t size, std::error_code& ec);

// Removes the image made, only while its name still leads to the file made.
void remove_image(const new_image& image);

// An existing image as a mount finds it: its directory root-only, the
// image itself a regular file reached without following a symbolic link;
// else "nrvctl" 8199 (8214 when a look-up on the way is not done in time).
// `found` is the file's status.
bool check_image(const std::string& path, struct stat& found, std::error_code& ec);

// No account but root opens a disk's image: its user never needs to, and
// one who may write it changes the bytes under her own mounted file system
// (its reaction to errors among them). The image check_image found
// (`found`) is made root's with mode 0600 when it is not (as Create once
// left it: its user's), through a descriptor of that very file, in a
// bounded step (its user may hold the file's lock). Generic errno; "nrvctl"
// 8199 when the name leads to another file by now, which stays as it is;
// 8214 for a step not done in time.
bool keep_image_for_root(const std::string& path, const struct stat& found, std::error_code& ec);

// Whether nothing but the daemon has the image (found by check_image) open,
// as the kernel proves it: a write lease is granted only on a file open
// nowhere else (a descriptor passed away or kept in flight, a mapping, a
// loop device, for reading or writing). Taken and let go of at once;
// "nrvctl" 8214, logged, when another open exists; leases switched off on
// the machine (fs.leases-enable) prove nothing and are logged, and the
// image counts as free.
bool open_by_none(const std::string& path, const struct stat& found, std::error_code& ec);

// A mount directory as a mount needs it: "/nrv" a real directory that is
// root-only, the directory a real directory directly inside it; else
// "nrvctl" 8203.
bool check_mount_directory(const std::string& directory, std::error_code& ec);

}  // namespace disk_paths
