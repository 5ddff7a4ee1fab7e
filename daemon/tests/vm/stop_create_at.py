# Run by gdb attached to the daemon (gdb_stop.h):
# follows the daemon's system calls through one Create until it reaches a
# given step, then kills the daemon there with SIGKILL, as a power cut, an
# OOM kill or a "systemctl restart" that outwaits its stop would.
#
# The steps, each taken when its call has returned (so it has happened):
#   image_made     the image reserved (fallocate on the file just created
#                  under the image's name or the daemon's temporary one)
#   loop_attached  the loop device set over it (LOOP_SET_STATUS64 or
#                  LOOP_CONFIGURE)
#   krtcc_added    the encrypting device added (KRTCC_CTL_ADD)
#   mkfs           the format running: the daemon waits for its mkfs
#                  (taken at the wait's entry; mkfs goes on alone)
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
KRTCC_CTL_ADD = 0x4C80
O_CREAT = 0o100

image = os.environ["NRV_CREATE_IMAGE"]
database = os.environ["NRV_DATABASE"]
step = step_from("NRV_CREATE_STEP", ("image_made", "loop_attached", "krtcc_added", "mkfs", "before_save", "saved"))
image_name = os.path.basename(image)
database_temporary = temporary_of(database)


def names_image(name):
    base = os.path.basename(name)
    return base == image_name or base.startswith(".nrvctld-")


image_fd = None
reached = None


def entered(number):
    # wait4, waitid: the daemon waits for its mkfs, which goes on alone.
    if number in (61, 247) and reached == "krtcc_added":
        return "mkfs"
    return None


def returned(number, result, call):
    global image_fd, reached
    kind, first, second = call
    if kind == "openat" and result >= 0:
        if reached is None and (second & O_CREAT) and names_image(first):
            image_fd = result
            return None
        if reached in ("krtcc_added", "mkfs") and database_temporary.match(first):
            reached = "before_save"
        else:
            return None
    elif kind == "fd" and number == 285 and result == 0 and first == image_fd and reached is None:
        reached = "image_made"
    elif kind == "fd" and number == 16 and result >= 0 and reached == "image_made" and second in (
        LOOP_SET_STATUS64,
        LOOP_CONFIGURE,
    ):
        reached = "loop_attached"
    elif kind == "fd" and number == 16 and result >= 0 and reached == "loop_attached" and second == KRTCC_CTL_ADD:
        reached = "krtcc_added"
    elif kind == "rename" and result == 0 and reached == "before_save" and second == database:
        reached = "saved"
    else:
        return None
    return reached


follow("openat fallocate ioctl wait4 waitid rename renameat renameat2", step, returned, entered)
