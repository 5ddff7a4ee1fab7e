#pragma once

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
// (nrvpath::lock_file, made 0600; one that another account could have
// opened is replaced first), which the daemon holds until it ends (the
// lock belongs to the open file, so the detached process keeps it after
// the forks); then they open the pid file, made 0644. The pid file is only
// written: any account may read it, and so hold it open. False with the
// reason when either file cannot be opened, or EWOULDBLOCK (generic) when
// another process holds the lock; taking it again is a no-op.
bool lock_pid_file(std::error_code& ec);
// The line the program ends with when it cannot take the lock.
void report_pid_lock(const char* program, const std::error_code& ec);

// The pid file, written through the descriptor the lock opened: this
// process's id and a newline, mode 0644. Failures are ignored: a daemon
// without a pid in the file still serves. remove_pid takes the pid file
// away, then the lock file, then lets go of the lock.
void update_pid();
void remove_pid();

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
