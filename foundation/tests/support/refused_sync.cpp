/*
 * Two atomics are shared by the guard class and the fsync replacement below; the guard resets the
 * count before it turns refusal on.
 */
#include "refused_sync.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> refusing{false};
std::atomic<int> refusals{0};

}  // namespace

refused_directory_sync::refused_directory_sync()
{
    refusals = 0;
    refusing = true;
}

refused_directory_sync::~refused_directory_sync()
{
    refusing = false;
}

int refused_directory_sync::refused()
{
    return refusals;
}

// The libraries of the program, linked statically, call this one.
extern "C" int fsync(int fd)
{
    struct stat st {};
    if (refusing && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ++refusals;
        errno = EIO;
        return -1;
    }
    // This calls the kernel directly, since calling fsync here would call this same function
    // again.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
