#pragma once

#include <sys/resource.h>

#include <system_error>

// The process around the daemon object: detaching, the pid file, the file
// mask and working directory, and the hand-over of SIGTERM to the main loop.
namespace nrvctld {

// Detaches from the terminal: two forks around setsid, the parents leaving
// with 0, and descriptors 0 to 2 on "/dev/null". 0 in the detached process,
// -1 when a step failed (the process then carries on where it is).
int demonize();

// One daemon at a time, and no release of the disks behind one: the
// daemon and nrvctld-release first take an exclusive lock on the lock file
// (nrvpath::lock_file, made 0600), which the daemon holds until it ends
// (the lock belongs to the open file, so the detached process keeps it
// after the forks); then they open the pid file, made 0644. The pid file
// is only written: any account may read it, and so hold it open. Each is
// opened only as root's regular file with one link (and the lock file
// with no access for others); whatever else lies at its path (a symlink,
// a FIFO, an empty directory, a hard link, another account's file) is
// removed first and the file made anew, never opened or written through.
// "/var/run" is every account's to list, and so to hold (bounded_step.h):
// each file is opened, and both are removed, in a bounded step; one not
// done in time fails with "nrvctl" 8214, and nothing waits longer.
// False with the reason when either file cannot be opened (a directory
// with entries at the path: its error), or EWOULDBLOCK (generic) when
// another process holds the lock; taking it again is a no-op.
bool lock_pid_file(std::error_code& ec);
// The line the program ends with when it cannot take the lock.
void report_pid_lock(const char* program, const std::error_code& ec);

// The pid file, written through the descriptor the lock opened: this
// process's id and a newline, mode 0644; nothing is written unless it is
// still root's regular file with one link. Failures are ignored: a daemon
// without a pid in the file still serves. remove_pid takes the pid file
// away, then the lock file, then lets go of the lock.
void update_pid();
void remove_pid();

// Raises the soft limit of open descriptors to the hard one (its unit may
// set that with LimitNOFILE): what one account makes the daemon hold is
// bounded well below either, and the room above serves every other
// request. The soft limit in force after, as read back (0 when it cannot
// be read).
rlim_t raise_descriptor_limit();

// File-creation mask 0 (every file the daemon writes names its mode) and
// "/" as the working directory, so no mount is held busy.
void setup_misc();

// SIGTERM no longer ends the process. Until accept_stop_requests it is
// ignored; from then on each one is recorded, and the main loop learns of
// it through stop_request_fd. Nothing else runs in the signal handler.
void setup_signal_mask();
void accept_stop_requests();

// Readable while a stop request is pending; -1 before setup_signal_mask.
int stop_request_fd();
// Takes every pending request; true when there was one.
bool take_stop_requests();

}  // namespace nrvctld
