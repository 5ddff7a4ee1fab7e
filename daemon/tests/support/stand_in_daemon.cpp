// The daemon's test build over the encrypting driver's stand-in, for the
// whole-system root tests that mount disks on a host without the driver:
// linked beside the daemon's own main, an object of this file makes the
// stand-in (driver_stand_in.h) in the daemon's process before main runs,
// inside the sandbox's mount namespace it was started in. Run by an
// account other than root (its -h, say) it does nothing.
//
// The driver's probe reads "/proc/modules", which a kernel built without
// modules (as this host's may be) does not have, and which no mount can
// put in its place: the daemon's opener of the kernel's files (places.h)
// gives the probe a file holding a line of the driver as loaded, and opens
// every other path as ever.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "driver_stand_in.h"
#include "foundation/nrvpath.h"
#include "places.h"

namespace {

// What the kernel lists for a loaded module, as kernel_module reads it.
constexpr char modules_line[] = "krtcc 16384 0 - Live 0x0000000000000000 (OE)\n";

// In the daemon's bounded step: system calls only.
int open_kernel_file(const char* path)
{
    if (std::strcmp(path, nrvpath::proc_modules) != 0)
        return ::open(path, O_RDONLY | O_CLOEXEC);
    const int fd = ::memfd_create("modules", MFD_CLOEXEC);
    if (fd >= 0 &&
        ::write(fd, modules_line, sizeof(modules_line) - 1) != static_cast<ssize_t>(sizeof(modules_line) - 1)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class stand_in_driver {
public:
    stand_in_driver()
    {
        if (::geteuid() != 0)
            return;
        try {
            m_driver = std::make_unique<nrvtest::driver_stand_in>();
            places::places_detail::set_opener(open_kernel_file);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the driver's stand-in: %s\n", e.what());
            std::_Exit(1);
        }
    }
    stand_in_driver(const stand_in_driver&) = delete;
    stand_in_driver& operator=(const stand_in_driver&) = delete;

private:
    std::unique_ptr<nrvtest::driver_stand_in> m_driver;
};

const stand_in_driver driver;

}  // namespace
