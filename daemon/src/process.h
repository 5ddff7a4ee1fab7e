#pragma once

// The process around the daemon object: detaching, the pid file, the file
// mask and working directory, and the hand-over of SIGTERM to the main loop.
namespace nrvctld {

// Detaches from the terminal: two forks around setsid, the parents leaving
// with 0, and descriptors 0 to 2 on "/dev/null". 0 in the detached process,
// -1 when a step failed (the process then carries on where it is).
int demonize();

// The pid file: this process's id and a newline, mode 0644. Failures are
// ignored: a daemon without a pid file still serves.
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
