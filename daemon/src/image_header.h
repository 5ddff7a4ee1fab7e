#pragma once

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

// The header at the start of a disk's image, which the encrypting driver
// writes and checks: its key history names the current key by its hash, and
// the driver's ADD refuses any other key.
//
// A device the driver added once takes no key again: while it lives (kept
// for a copy of the disk's mount in another namespace, disk_devices::kept)
// a Mount reuses it, and the key of that Mount is checked here instead,
// against the same header with the driver's own code (the host-side build
// of its layout and hashes), so that it is refused exactly as an ADD would
// refuse it.
namespace image_header {

// Checks a disk key against the header of the image at path, which must be
// the regular file `image` was read from (by device and inode) in its
// root-only directory; the key is only read. Refusals as the driver's ADD
// answers them, generic category: EKEYREJECTED for a key (or algorithm)
// that is not the image's current one, EUCLEAN for a damaged header or key
// history, EMEDIUMTYPE for an image without a header (a device the driver
// made over it wrote one), EINVAL for a key that is not 32 bytes or an
// image too small for a header. A file that cannot be opened or read: its
// errno; one that is not `image` any more: "nrvctl" 8199.
bool check_key(const std::string& path, const struct stat& image, const std::vector<unsigned char>& key,
               std::error_code& ec);

}  // namespace image_header
