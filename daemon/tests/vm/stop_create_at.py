# Run by gdb attached to the daemon (gdb -nx -batch -p PID -x stop_create_at.py):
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
import re

import gdb

ENOSYS = 38
LOOP_SET_STATUS64 = 0x4C04
LOOP_CONFIGURE = 0x4C0A
KRTCC_CTL_ADD = 0x4C80
O_CREAT = 0o100

image = os.environ["NRV_CREATE_IMAGE"]
database = os.environ["NRV_DATABASE"]
step = os.environ["NRV_CREATE_STEP"]
steps = ("image_made", "loop_attached", "krtcc_added", "mkfs", "before_save", "saved")
if step not in steps:
    raise gdb.GdbError("unknown step " + step)
image_name = os.path.basename(image)
database_dir, database_name = os.path.split(database)
database_temporary = re.compile(re.escape(database_dir + "/." + database_name + ".") + r"[A-Za-z0-9]{6}$")


def register(reg):
    return int(gdb.parse_and_eval("$" + reg))


def text_at(reg):
    try:
        return gdb.parse_and_eval("(const char *)$" + reg).string()
    except gdb.error:
        return ""


def names_image(name):
    base = os.path.basename(name)
    return base == image_name or base.startswith(".nrvctld-")


gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("handle all nostop noprint pass")
gdb.execute("catch syscall openat fallocate ioctl wait4 waitid rename renameat renameat2")
print("armed", flush=True)

pending = {}
image_fd = None
reached = None
while True:
    try:
        gdb.execute("continue", to_string=True)
    except gdb.error as error:
        print("not reached: " + str(error), flush=True)
        break
    if gdb.selected_inferior().pid == 0:
        print("not reached: the daemon ended", flush=True)
        break
    thread = gdb.selected_thread().num
    number = register("orig_rax")
    result = register("rax")
    if result == -ENOSYS and thread not in pending:
        if number == 257:  # openat
            pending[thread] = ("openat", text_at("rsi"), register("rdx"))
        elif number == 82:  # rename
            pending[thread] = ("rename", text_at("rdi"), text_at("rsi"))
        elif number in (264, 316):  # renameat, renameat2
            pending[thread] = ("rename", text_at("rsi"), text_at("r10"))
        elif number in (61, 247):  # wait4, waitid: taken at the entry
            if reached == "krtcc_added" and step == "mkfs":
                print("killed at mkfs", flush=True)
                gdb.execute("kill")
                break
            continue
        else:
            pending[thread] = ("fd", register("rdi"), register("rsi"))
        continue
    call = pending.pop(thread, None)
    if call is None:
        continue
    kind, first, second = call
    if kind == "openat" and result >= 0:
        if reached is None and (second & O_CREAT) and names_image(first):
            image_fd = result
            continue
        if reached in ("krtcc_added", "mkfs") and database_temporary.match(first):
            reached = "before_save"
        else:
            continue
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
        continue
    if reached == step:
        print("killed at " + step, flush=True)
        gdb.execute("kill")
        break
