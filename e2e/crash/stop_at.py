# Run by gdb attached to the daemon (gdb -nx -batch -p PID -x stop_at.py):
# follows the daemon's system calls until one atomic replacement of a file
# reaches a given step, then kills the daemon there with SIGKILL, as a power
# cut or an OOM kill would, only at a chosen point.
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
import re

import gdb

ENOSYS = 38

target = os.environ["NRV_CRASH_FILE"]
step = os.environ["NRV_CRASH_STEP"]
steps = ("created", "written", "synced", "renamed", "dir_synced")
if step not in steps:
    raise gdb.GdbError("unknown step " + step)
directory, name = os.path.split(target)
# mkostemp's six characters: a name with a longer tail (".database.bin.back.XXXXXX"
# beside ".database.bin.XXXXXX") is another file's temporary.
temporary = re.compile(re.escape(directory + "/." + name + ".") + r"[A-Za-z0-9]{6}$")


def register(reg):
    return int(gdb.parse_and_eval("$" + reg))


def text_at(reg):
    try:
        return gdb.parse_and_eval("(const char *)$" + reg).string()
    except gdb.error:
        return ""


gdb.execute("set pagination off")
gdb.execute("set confirm off")
# The daemon's own signals (SIGTERM for its stop) go to it unseen.
gdb.execute("handle all nostop noprint pass")
gdb.execute("catch syscall openat write fsync rename renameat renameat2")
print("armed", flush=True)

# What each thread's pending call was entered with: its name and arguments.
pending = {}
temp_fd = None
dir_fd = None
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
    # x86-64 shows -ENOSYS in rax at a call's entry.
    if result == -ENOSYS and thread not in pending:
        if number == 257:  # openat
            pending[thread] = ("openat", text_at("rsi"), None)
        elif number == 82:  # rename
            pending[thread] = ("rename", text_at("rdi"), text_at("rsi"))
        elif number in (264, 316):  # renameat, renameat2
            pending[thread] = ("rename", text_at("rsi"), text_at("r10"))
        else:
            pending[thread] = ("fd", register("rdi"), None)
        continue
    call = pending.pop(thread, None)
    if call is None:
        continue
    kind, first, second = call
    if kind == "openat" and result >= 0:
        if temporary.match(first) and temp_fd is None:
            temp_fd = result
            reached = "created"
        elif first == directory and reached == "renamed":
            dir_fd = result
    elif kind == "rename" and result == 0 and temporary.match(first) and second == target:
        reached = "renamed"
    elif kind == "fd" and number == 1 and first == temp_fd and reached == "created":
        reached = "written"
    elif kind == "fd" and number == 74 and first == temp_fd and reached == "written":
        reached = "synced"
    elif kind == "fd" and number == 74 and first == dir_fd and dir_fd is not None:
        reached = "dir_synced"
    else:
        continue
    if reached == step:
        print("killed at " + step, flush=True)
        gdb.execute("kill")
        break
