#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "owned_fd.h"

// Steps of the daemon's that may wait in the kernel on a lock that another
// account can hold for as long as it likes, run in a child process for a
// bounded time, so that no such wait holds the daemon's one thread.
//
// A process may pass as a system call's buffer a page of a file whose FUSE
// server never answers (through the setuid fusermount3, or in a user
// namespace of its own), and sleep in the kernel with what that call took:
// the lock of a directory it may list (getdents64 into the page), the
// super-block lock of a file system whose device it can name (a quota
// query), the lock of a file it may write. No signal ends such a sleep, not
// even SIGKILL. Whatever then asks the kernel for the same lock, for
// writing, waits as long: an entry made, removed or renamed in that
// directory, a change of its mode or of a root's owner, the end of that
// file system at its last unmount, the look-up of its live super-block for
// a new mount of it.
//
// Such a step runs in a child of the daemon's that keeps nothing of it open
// but the descriptors the step names and a socket to the daemon (kept_
// children.h), and the daemon waits for the step's answer for a bounded
// time. A step that does not answer in time is given up on: the child is
// killed, so that nothing after the call it waits in is ever done; that one
// call may still take effect once the lock comes free. So the caller
// answers by what the kernel shows then, never by what it asked for, and
// arranges each step so that its late effect changes nothing the daemon has
// moved past (a mount that was given up on is never attached; an entry that
// comes late is one a later request or start looks for).
//
// What waits stays bounded: the child given up on is kept aside until it
// ends, with what it waits on written on it, and a step on the same thing
// (the same directory, the same file system, the same account's files) is
// not started while it is there: its caller answers busy at once. The
// thread waits at most the bound, once for each held thing.
//
// A step's code runs in the forked child: only system calls and what was
// made before the fork, nothing that logs, and its result an errno (0 for
// success) and at most one descriptor handed back.
namespace bounded {

// What a step may wait on, as the kernel names it: one step at a time each.
// A directory's also carries the path it was reached by.
struct waits_on {
    std::string what;
    std::string path;
};
// A directory, whose entries the step makes, removes or renames or whose
// mode it changes (its status: device and inode), reached at path.
waits_on directory(const struct stat& st, const std::string& path);
// A file whose owner or mode the step changes.
waits_on file(const struct stat& st);
// A file system, by the numbers of the block device it lives on: its end,
// or the look-up of its live super-block.
waits_on file_system(dev_t device);
// An account's own files and directories, reached with its rights.
waits_on account(uid_t uid);
// The machine's device changes: the encrypting driver's ADD and REMOVE, and
// the making of a new loop device. Each makes or removes a node in "/dev",
// and devtmpfs waits for that directory's lock, which any account that
// lists "/dev" into such a page holds; the driver then holds its control
// lock across the wait, so that the next ADD or REMOVE waits too. One key
// for all of them: a step on one waits behind any other anyway.
waits_on device_changes();

// How long the daemon's thread waits for a step: far beyond what any such
// step takes when nothing holds its lock (a file system's end writes what
// is still to be written; a child starts on a busy machine), far below what
// a user waits for an answer.
inline constexpr std::chrono::milliseconds step_bound{10000};

enum class outcome {
    done,    // the step answered; its error, 0 for success
    late,    // no answer in time: given up on, what it did is for the
             // caller to read from the kernel
    busy,    // not started: a step on the same thing is kept aside still
    failed,  // not started: no child (error holds why)
};

struct result {
    outcome how = outcome::failed;
    // done: the step's errno (0: success); failed: why no child started.
    int error = 0;
    // done: the descriptor the step handed back, if any.
    sys::owned_fd handed;

    bool succeeded() const { return how == outcome::done && error == 0; }
};

// The step: run in the child, it answers 0 or an errno, and may hand back
// one descriptor by setting `handed`.
using step = std::function<int(int& handed)>;

// Runs work in a child that keeps the descriptors `keep` open (and nothing
// else of the daemon's), for at most `bound`. A step given up on runs
// `at_end`, when there is one, on the daemon's thread once its child has
// ended: its late effect is then in the kernel, for the caller to find.
result run(const waits_on& on, const std::vector<int>& keep, const step& work,
           std::chrono::milliseconds bound = step_bound, const std::function<void()>& at_end = {});
// The same for a step that needs no descriptor of the daemon's.
result run(const waits_on& on, const step& work);
// The same for a step given a descriptor of the daemon's to be its alone:
// the daemon's own copy is closed before the step begins, so that what the
// step does with it (its close) lets go of the last reference. Its number
// is the same in the child. Never busy: a descriptor given goes to a child
// whatever waits already.
result run_giving(const waits_on& on, sys::owned_fd given, const step& work);

// A step that reads (lists a directory, walks "/proc") and makes a text of
// what it found, run as run() runs it; the text comes back through a file
// in memory, which the daemon reads without a wait. False with the step's
// errno, or "nrvctl" 8214 when busy or late. The child keeps `keep` open.
bool read_text(const waits_on& on, const std::function<std::string()>& make, std::string& text, std::error_code& ec,
               const std::vector<int>& keep = {});

// A program run to its end as a child that keeps nothing of the daemon's
// open, its standard streams on "/dev/null", given up on as a step is
// after `bound`: a program may wait on a lock another account holds just
// as a step may (a look-up of a path that account named). Done: `status`
// the exit status it ended with, -1 when a signal ended it, and error 0;
// failed: the errno of why it did not start (no child, or the execve's).
// Busy while a program given up on still waits on `on`.
result run_program(const waits_on& on, const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                   std::chrono::milliseconds bound, int& status);

// Whether a step given up on still waits on `on`: what it may still do is
// not yet done, and may never be.
bool waiting(const waits_on& on);
// Whether a step given up on still waits on the directory at path. Its wait
// for the directory's lock queues every later reader of that lock behind
// it, and a look-up there that misses the kernel's cache reads that lock:
// the daemon's thread looks nothing up there meanwhile.
bool waiting_in(const std::string& path);

// The answer to a caller whose step was busy or late: "nrvctl" 8214.
std::error_code held_elsewhere();

// The result as an error code: none for success, the step's errno in the
// generic category, held_elsewhere() for busy and late, the reason for a
// step that never started.
std::error_code error_of(const result& r);

}  // namespace bounded
