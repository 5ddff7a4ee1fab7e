#pragma once
// A file or directory made immutable: not even root may change its owner
// or mode until the flag is cleared, as a file system that refuses its
// owner's hand-over behaves.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace nrvtest {

// "" once path is immutable; what failed otherwise.
inline std::string make_immutable(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return "open " + path + ": " + std::strerror(errno);
    int flags = 0;
    std::string failed;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        failed = std::string("FS_IOC_GETFLAGS: ") + std::strerror(errno);
    } else {
        flags |= FS_IMMUTABLE_FL;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
            failed = std::string("FS_IOC_SETFLAGS: ") + std::strerror(errno);
    }
    ::close(fd);
    return failed;
}

}  // namespace nrvtest
