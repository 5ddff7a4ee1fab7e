# Run by gdb attached to the daemon (gdb_stop.h):
# follows the daemon's system calls through one Create until it reaches a
# given step, then kills the daemon there with SIGKILL, as a power cut, an
# OOM kill or a "systemctl restart" that outwaits its stop would.
#
# The steps, each taken when its call has returned (so it has happened):
#   image_made     the image reserved (the daemon's one fallocate: the file
#                  itself is made in a child, which hands it back)
#   loop_attached  the loop device set over it (LOOP_SET_STATUS64 or
#                  LOOP_CONFIGURE)
#   krtcc_added    the encrypting device added: the answer of the step
#                  that sent KRTCC_CTL_ADD received (the ioctl itself is a
#                  child's, which gdb does not follow; the first step the
#                  daemon asks after the loop device is set is that one)
#   mkfs           the format running: the daemon waits for its mkfs
#                  (taken at the entry of the wait, a poll of the
#                  program's pidfd; mkfs ends with the daemon)
#   before_save    the database's temporary file created ("database.bin"
#                  still the old one)
#   saved          the new "database.bin" renamed into place
#
# Environment: NRV_CREATE_IMAGE, the image's path as Create names it;
# NRV_DATABASE, the full path of "database.bin"; NRV_CREATE_STEP, one of
# the words above. Prints "armed" once the catchpoints are set, then
# "killed at <step>" or "not reached: <why>".
import os

from syscall_stop import follow, step_from, temporary_of

LOOP_SET_STATUS64 = 0x4C04
LOOP_CONFIGURE = 0x4C0A

database = os.environ["NRV_DATABASE"]
step = step_from("NRV_CREATE_STEP", ("image_made", "loop_attached", "krtcc_added", "mkfs", "before_save", "saved"))
database_temporary = temporary_of(database)

reached = None


def entered(number):
    # poll: the daemon waits for its mkfs; nothing else polls between the
    # encrypting device's add and the format's end (the step that added it
    # is reaped by a wait, not a poll).
    if number == 7 and reached == "krtcc_added":
        return "mkfs"
    return None


def returned(number, result, call):
    global reached
    kind, first, second = call
    if kind == "openat" and result >= 0:
        if reached in ("krtcc_added", "mkfs") and database_temporary.match(first):
            reached = "before_save"
        else:
            return None
    # The image's own fallocate: the daemon reserves nothing else.
    elif kind == "fd" and number == 285 and result == 0 and reached is None:
        reached = "image_made"
    elif kind == "fd" and number == 16 and result >= 0 and reached == "image_made" and second in (
        LOOP_SET_STATUS64,
        LOOP_CONFIGURE,
    ):
        reached = "loop_attached"
    elif kind == "fd" and number == 47 and result > 0 and reached == "loop_attached":
        reached = "krtcc_added"
    elif kind == "rename" and result == 0 and reached == "before_save" and second == database:
        reached = "saved"
    else:
        return None
    return reached


follow("openat fallocate ioctl recvmsg poll rename renameat renameat2", step, returned, entered)
