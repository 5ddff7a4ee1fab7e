#include "testsupport/mount_copy.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "testsupport/waiting_child.h"

namespace nrvtest {

namespace {

bool step(bool done, const char* what)
{
    if (!done)
        std::fprintf(stderr, "mount copy: %s: %s\n", what, std::strerror(errno));
    return done;
}

// The root of the mount namespace, reached from a directory outside the
// process's root: ".." leads up from there past the chroot, to where it
// leads to itself.
int namespace_root(const std::string& outside)
{
    int dir = ::open(outside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (dir >= 0) {
        const int up = ::openat(dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat here {};
        struct stat above {};
        if (up < 0 || ::fstat(dir, &here) != 0 || ::fstat(up, &above) != 0) {
            ::close(up);
            ::close(dir);
            return -1;
        }
        if (here.st_dev == above.st_dev && here.st_ino == above.st_ino) {
            ::close(up);
            return dir;
        }
        ::close(dir);
        dir = up;
    }
    return -1;
}

}  // namespace

pid_t start_mount_copy(system_sandbox& box, const account& as, std::vector<pid_t>& children)
{
    const std::string outside = box.machine_path("/");
    return start_waiting_child(
        [as, &outside] {
            // The sandbox's root stays the working directory through the
            // unshare, which moves it to the copy of its mount: the root
            // the copy takes at last.
            const int sandbox = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            const int root = namespace_root(outside);
            return step(sandbox >= 0, "open the sandbox's root") && step(root >= 0, "find the namespace's root") &&
                   step(::fchdir(root) == 0, "enter it") && step(::chroot(".") == 0, "leave the chroot") &&
                   step(::fchdir(sandbox) == 0, "go back to the sandbox's root") &&
                   step(::setgroups(0, nullptr) == 0, "setgroups") &&
                   step(::setresgid(as.gid, as.gid, as.gid) == 0, "setresgid") &&
                   step(::setresuid(as.uid, as.uid, as.uid) == 0, "setresuid") &&
                   step(::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0, "unshare the user and mount namespaces") &&
                   step(::chroot(".") == 0, "take the copy of the sandbox's root") &&
                   step(::prctl(PR_SET_DUMPABLE, 1) == 0, "become dumpable");
        },
        children);
}

std::string in_mount_copy(pid_t copy, const std::string& path)
{
    return "/proc/" + std::to_string(copy) + "/root" + path;
}

}  // namespace nrvtest
