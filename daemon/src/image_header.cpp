/*
 * Checks a Mount's key against an image's header using the driver's host-side code. read_area
 * opens the image by name under its directory, proves it is still the same regular file by device
 * and inode, and reads the metadata area. check_key checks the key's length first, then the
 * header, then the key itself, and turns the driver's negative errno returns into generic errors.
 */
#include "image_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "disk_paths.h"
#include "krtcc_device.h"
#include "nrvctl_error.h"
#include "safe_files.h"

extern "C" {
#include "host/krtcc_storage.h"
#include "krtcc_layout.h"
}

namespace image_header {

namespace {

// Sets a generic-category error and returns false, so a refusal is one line.
bool refuse(std::error_code& ec, int error)
{
    ec.assign(error, std::generic_category());
    return false;
}

// The metadata area of the image: its first KRTCC_META_SIZE bytes, read
// through a descriptor of the file `image` was read from.
bool read_area(const std::string& path, const struct stat& image, std::array<unsigned char, KRTCC_META_SIZE>& area,
               std::error_code& ec)
{
    const safe_files::descriptor directory = safe_files::open_directory(disk_paths::parent_of(path), ec);
    if (!directory)
        return false;
    // The directory is root's alone; O_NONBLOCK and O_NOCTTY all the same.
    const safe_files::descriptor file(::openat(directory.get(), disk_paths::name_of(path).c_str(),
                                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file)
        return refuse(ec, errno);
    struct stat st {};
    if (!safe_files::status(file, st, ec))
        return false;
    // A name now leading to another file (replaced since `image` was read) is refused rather than
    // read.
    if (!S_ISREG(st.st_mode) || st.st_dev != image.st_dev || st.st_ino != image.st_ino) {
        ec = nrvctl_error::disk_not_exist;
        return false;
    }
    std::size_t done = 0;
    // Short reads continue from where they stopped, and EINTR retries; an end of file before the
    // area is full means the image is too small, hence EINVAL.
    while (done < area.size()) {
        const ssize_t got = ::pread(file.get(), area.data() + done, area.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return refuse(ec, errno);
        if (got == 0)
            return refuse(ec, EINVAL);
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

bool check_key(const std::string& path, const struct stat& image, const std::vector<unsigned char>& key,
               std::error_code& ec)
{
    // A key of the wrong length is refused before any file is opened.
    if (key.size() != KRTCC_KEY_SIZE)
        return refuse(ec, EINVAL);
    std::array<unsigned char, KRTCC_META_SIZE> area{};
    if (!read_area(path, image, area, ec))
        return false;
    if (!krtcc_hdr_check(area.data()))
        return refuse(ec, EMEDIUMTYPE);
    const int checked = krtcc_meta_check(area.data(), krtcc_device::algorithm, key.data(), &krtcc_host_meta_ops);
    // A negative result is negated, so -EKEYREJECTED becomes EKEYREJECTED; any positive nonzero
    // result becomes EIO.
    if (checked != 0)
        return refuse(ec, checked < 0 ? -checked : EIO);
    return true;
}

}  // namespace image_header
