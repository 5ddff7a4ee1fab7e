#include "testsupport/mount_copy.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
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

}  // namespace

pid_t start_mount_copy(system_sandbox& box, const account& as, std::vector<pid_t>& children)
{
    const std::string outside = box.machine_path("/");
    return start_waiting_child(
        [as, &outside] {
            const int root = ::open(outside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            return step(root >= 0, "open the namespace's root") && step(::fchdir(root) == 0, "enter it") &&
                   step(::chroot(".") == 0, "leave the chroot") && step(::setgroups(0, nullptr) == 0, "setgroups") &&
                   step(::setresgid(as.gid, as.gid, as.gid) == 0, "setresgid") &&
                   step(::setresuid(as.uid, as.uid, as.uid) == 0, "setresuid") &&
                   step(::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0, "unshare the user and mount namespaces");
        },
        children);
}

}  // namespace nrvtest
