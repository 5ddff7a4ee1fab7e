#pragma once
// Another account's copy of every mount the test sees, as `unshare -Urm`
// makes one: a process of that account in a user namespace and a mount
// namespace of its own, whose mounts are private copies. Nothing unmounted
// in the test's namespace (or the daemon's) reaches them, and a copy of a
// disk's mount keeps the disk's file system, and so its device, alive.
#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport/system_sandbox.h"

namespace nrvtest {

// Starts the copy's process, which waits until it is killed; its pid, or -1
// with the step that failed written to stderr. The kernel refuses a user
// namespace to a process whose root is not the root of its mount namespace
// (the sandbox's chroot, and the VM's command's), so the process first
// takes the namespace's own root, then becomes the account and unshares:
// its copy holds every mount of the sandbox. Its root is then the copy of
// the sandbox's, and it is dumpable, so that a process of the account
// reaches what the copy holds (in_mount_copy). The pid is added to
// children, for the caller to kill and reap.
pid_t start_mount_copy(system_sandbox& box, const account& as, std::vector<pid_t>& children);

// A path of the sandbox as the copy of pid sees it, for the copy's account
// (or root) to work on its copies of the mounts from outside, as that
// account could from inside: "/proc/<pid>/root" + path.
std::string in_mount_copy(pid_t copy, const std::string& path);

}  // namespace nrvtest
