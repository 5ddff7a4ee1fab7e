#pragma once

#include <csignal>

// The ending signals (SIGINT, SIGTERM, SIGHUP) turned into a flag while a
// run must undo its own work before it ends: nrvinit's init while it makes
// its files, and its questions on a terminal whose modes they change. The handler only records the signal. It is installed
// without SA_RESTART, so a read waiting for the user returns at once (a
// console key read reads WEOF, a question line reads empty); the run checks
// the flag after every step, cleans up outside the handler, and then ends as
// the signal would have ended it. A line question (tio) reads through the
// C library, which cannot wait the way wait_readable() does: a signal that
// lands in the instant between its prompt and its read is taken once the
// line is in. Without an active guard nothing changes: the tools that share
// the console keep the default actions.
namespace interrupt {

class guard {
public:
    // Installs the handlers, except for a signal found ignored (a run under
    // nohup keeps ignoring its hang-up).
    guard();
    // Gives back the dispositions found. A signal recorded meanwhile stays
    // recorded, for end_if_signalled().
    ~guard();
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;

private:
    struct sigaction m_previous[3]{};
    bool m_installed[3] = {};
};

// The signal recorded while a guard was active; 0 for none.
int pending();

// Waits until fd has input, or a signal arrives while a guard is active:
// false for the signal. The signals are held between the check of the flag
// and the wait and let in by the wait itself, so none slips in between and
// leaves the read blocked. Without a guard, true at once.
bool wait_readable(int fd);

// When a signal was recorded: flushes the standard streams, gives the
// signal its default action and raises it, so that the process ends as the
// signal would have ended it (the parent sees the signal, a shell prints
// nothing of its own). Returns only when none was recorded.
void end_if_signalled();

}  // namespace interrupt
