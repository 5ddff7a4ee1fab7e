# Run by gdb attached to the daemon (gdb_stop.h): follows the daemon's
# system calls until one atomic replacement of a file reaches a given step,
# then kills the daemon there with SIGKILL, as a power cut or an OOM kill
# would, only at a chosen point.
#
# The replacement it follows is the one the daemon's file writer makes:
#   openat  "<dir>/.<name>.XXXXXX"    created     the temporary file
#   write   into that descriptor      written
#   fsync   of that descriptor        synced
#   rename  of it onto "<dir>/<name>" renamed
#   fsync   of "<dir>", opened after  dir_synced
# Each stop is taken when the call has returned, so the step has happened.
#
# Environment: NRV_CRASH_FILE, the full path of the file replaced;
# NRV_CRASH_STEP, one of the words above. Prints "armed" once the
# catchpoints are set, then "killed at <step>" or "not reached: <why>".
import os

from syscall_stop import follow, step_from, temporary_of

target = os.environ["NRV_CRASH_FILE"]
step = step_from("NRV_CRASH_STEP", ("created", "written", "synced", "renamed", "dir_synced"))
directory = os.path.dirname(target)
temporary = temporary_of(target)

temp_fd = None
dir_fd = None
reached = None


def returned(number, result, call):
    global temp_fd, dir_fd, reached
    kind, first, second = call
    if kind == "openat" and result >= 0:
        if temporary.match(first) and temp_fd is None:
            temp_fd = result
            reached = "created"
            return reached
        if first == directory and reached == "renamed":
            dir_fd = result
        return None
    if kind == "rename" and result == 0 and temporary.match(first) and second == target:
        reached = "renamed"
    elif kind == "fd" and number == 1 and first == temp_fd and reached == "created":
        reached = "written"
    elif kind == "fd" and number == 74 and first == temp_fd and reached == "written":
        reached = "synced"
    elif kind == "fd" and number == 74 and first == dir_fd and dir_fd is not None:
        reached = "dir_synced"
    else:
        return None
    return reached


follow("openat write fsync rename renameat renameat2", step, returned)
