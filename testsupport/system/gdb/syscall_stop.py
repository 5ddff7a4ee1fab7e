# What the scripts that gdb_stop.h runs share: gdb attached to a process,
# following its system calls until they reach a chosen step, then killing
# the process there with SIGKILL. gdb_stop puts this folder on gdb's Python
# path.
#
# A script names its steps and says what each call reaches; follow() sets
# the catchpoints, prints "armed", and then "killed at <step>" or "not
# reached: <why>".
import os
import re

import gdb

ENOSYS = 38


def step_from(variable, steps):
    """The step the environment names, one of steps."""
    step = os.environ[variable]
    if step not in steps:
        raise gdb.GdbError("unknown step " + step)
    return step


def temporary_of(path):
    """The names of the temporary files a replacement of path goes through:
    mkostemp's six characters, so that a name with a longer tail
    (".database.bin.back.XXXXXX" beside ".database.bin.XXXXXX") is another
    file's temporary."""
    directory, name = os.path.split(path)
    return re.compile(re.escape(directory + "/." + name + ".") + r"[A-Za-z0-9]{6}$")


def register(reg):
    return int(gdb.parse_and_eval("$" + reg))


def text_at(reg):
    try:
        return gdb.parse_and_eval("(const char *)$" + reg).string()
    except gdb.error:
        return ""


def arguments(number):
    """What a call just entered is followed with to its return: its kind and
    its first two arguments (openat's path and flags; the two paths of a
    rename; a descriptor's call's first two words)."""
    if number == 257:  # openat
        return ("openat", text_at("rsi"), register("rdx"))
    if number == 82:  # rename
        return ("rename", text_at("rdi"), text_at("rsi"))
    if number in (264, 316):  # renameat, renameat2
        return ("rename", text_at("rsi"), text_at("r10"))
    return ("fd", register("rdi"), register("rsi"))


def follow(calls, step, returned, entered=None):
    """Follows the calls (gdb's names, space-separated) until one reaches
    step, and kills the process there. returned(number, result, call), with
    call as arguments() gives it, says which step the call that has just
    returned reached, or None; entered(number), which step a call reaches by
    being entered, or None."""
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    # The process's own signals (SIGTERM for its stop) go to it unseen.
    gdb.execute("handle all nostop noprint pass")
    gdb.execute("catch syscall " + calls)
    print("armed", flush=True)

    # What each thread's pending call was entered with.
    pending = {}
    while True:
        try:
            gdb.execute("continue", to_string=True)
        except gdb.error as error:
            print("not reached: " + str(error), flush=True)
            return
        if gdb.selected_inferior().pid == 0:
            print("not reached: the daemon ended", flush=True)
            return
        thread = gdb.selected_thread().num
        number = register("orig_rax")
        result = register("rax")
        # x86-64 shows -ENOSYS in rax at a call's entry.
        if result == -ENOSYS and thread not in pending:
            reached = entered(number) if entered else None
            pending[thread] = arguments(number)
        else:
            call = pending.pop(thread, None)
            if call is None:
                continue
            reached = returned(number, result, call)
        if reached == step:
            print("killed at " + step, flush=True)
            gdb.execute("kill")
            return
