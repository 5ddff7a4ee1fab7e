#pragma once
// Whether a process is dumpable (PR_SET_DUMPABLE), told from outside
// without touching it, without a core file and without the machine's core
// pattern. Between processes of one identity, the kernel lets one that
// lacks CAP_SYS_PTRACE see where the other works only while that one is
// dumpable, and only when the looker holds every capability the other
// holds. So a child forked for the probe takes the process's user and
// group ids from "/proc/<pid>/status", keeps every capability but
// CAP_SYS_PTRACE and reads the link "/proc/<pid>/cwd". A process of root's can
// be probed only when it runs without CAP_SYS_PTRACE (started under
// "setpriv --bounding-set=-sys_ptrace", say). Needs root.
#include <sys/types.h>

namespace nrvtest {

enum class dump_state {
    dumpable,
    // The flag is 0, or 2: the one a change of credentials gives under
    // fs.suid_dumpable 2, whose core files root alone may read. The kernel
    // refuses both alike, so this probe cannot tell them apart; a test
    // that must see 0 after such a change reads it in the process.
    not_dumpable,
    // No such process, ids the probe cannot take (a real, effective and
    // saved id that differ), a process of root's holding CAP_SYS_PTRACE,
    // or a step of the probe failed.
    unknown,
};

dump_state dumpable(pid_t pid);

const char* to_string(dump_state state);

}  // namespace nrvtest
