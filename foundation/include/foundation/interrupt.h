#pragma once

#include <termios.h>

#include <csignal>

// Signals turned into a flag while a run must put something back before it
// ends: nrvinit's init while it makes its files, and every question on a
// terminal whose modes it changes (the single-key reads of the console, the
// unechoed lines of tio), which the tools share. The handler only records
// the signal. It is installed without SA_RESTART, so a read waiting for the
// user returns at once (a console key read reads WEOF, a question line
// reads empty); the run checks the flag after every step, puts back what it
// changed outside the handler, and then ends as the signal would have ended
// it. Guards nest: a question's own guard inside a run's leaves the signal
// recorded for the run, which ends of it after its own clean-up
// (end_unless_guarded). A line question read from standard input (no
// terminal to open) cannot wait the way wait_readable() does: a signal that
// lands in the instant between its prompt and its read is taken once the
// line is in. Without an active guard nothing changes.
namespace interrupt {

// The signals a guard takes. Those that end a run: SIGINT, SIGTERM, SIGHUP.
// A question that changed the terminal's modes takes the quit key's SIGQUIT
// too, which would end it just as well.
enum class taking { ending, ending_and_quit };

class guard {
public:
    // Installs the handlers for the signals that would end the process: those
    // found at their default action or taken by an outer guard. A signal
    // found ignored (a run under nohup keeps ignoring its hang-up) or handled
    // by the program itself stays as it is.
    explicit guard(taking which = taking::ending);
    // Gives back the dispositions found. A signal recorded meanwhile stays
    // recorded, for end_if_signalled().
    ~guard();
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;

private:
    struct sigaction m_previous[4]{};
    bool m_installed[4] = {};
};

// The signal recorded while a guard was active; 0 for none.
int pending();

// Waits until fd has input, or a signal arrives while a guard is active:
// false for the signal. The signals are held between the check of the flag
// and the wait and let in by the wait itself, so none slips in between and
// leaves the read blocked; a signal the caller holds stays held. Without a
// guard, true at once.
bool wait_readable(int fd);

// When a signal was recorded: flushes the standard streams, gives the
// signal its default action and raises it, so that the process ends as the
// signal would have ended it (the parent sees the signal, a shell prints
// nothing of its own). Returns only when none was recorded.
void end_if_signalled();

// tcsetattr, again when a guard's signal ends its wait for the output to
// drain (the handlers are installed without SA_RESTART): a question's modes
// must be set, and set back, whatever arrives meanwhile.
int set_terminal_modes(int fd, int when, const termios& modes);

// For a question that ran under a guard of its own, once that guard is
// gone: ends as end_if_signalled() does, unless an outer guard is still
// active; the signal then stays recorded for the run that holds it.
void end_unless_guarded();

}  // namespace interrupt
