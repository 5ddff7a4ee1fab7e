/*
 * Turns termination signals into a recorded value that the program checks at points of its own
 * choosing. A guard installs record for SIGINT, SIGTERM and SIGHUP, plus SIGQUIT when taking all,
 * only where the handler is the default or already record. It restores the previous handlers on
 * destruction, and the counter active tells whether any guard is live. wait_readable waits until a
 * descriptor is readable or a taken signal arrives. end_if_signalled re-raises the recorded signal
 * with its default action.
 */
#include "foundation/interrupt.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace interrupt {

namespace {

// The ending signals first, then the quit key's.
constexpr int taken_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int ending_count = 3;
constexpr int taken_count = 4;

volatile std::sig_atomic_t received = 0;
// Guards active now; the flag is consulted only then.
int active = 0;

extern "C" void record(int signal)
{
    // Only the first signal is kept, so a later one cannot replace the signal that
    // end_if_signalled re-raises.
    if (received == 0)
        received = signal;
}

sigset_t taken_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : taken_signals)
        sigaddset(&set, signal);
    return set;
}

}  // namespace

guard::guard(taking which)
{
    const int count = which == taking::ending ? ending_count : taken_count;
    struct sigaction action {};
    action.sa_handler = record;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocked read must come back to the run.
    action.sa_flags = 0;
    for (int i = 0; i < count; ++i) {
        struct sigaction found {};
        // A handler set elsewhere, including SIG_IGN, is left alone and its slot stays
        // uninstalled.
        if (::sigaction(taken_signals[i], nullptr, &found) != 0 ||
            (found.sa_handler != SIG_DFL && found.sa_handler != record))
            continue;
        m_installed[i] = ::sigaction(taken_signals[i], &action, &m_previous[i]) == 0;
    }
    ++active;
}

guard::~guard()
{
    --active;
    for (int i = 0; i < taken_count; ++i) {
        if (m_installed[i])
            ::sigaction(taken_signals[i], &m_previous[i], nullptr);
    }
}

int pending()
{
    return received;
}

bool wait_readable(int fd)
{
    if (active == 0)
        return true;
    const sigset_t held = taken_set();
    sigset_t open;
    ::sigprocmask(SIG_BLOCK, &held, &open);
    pollfd input{fd, POLLIN, 0};
    while (received == 0 && ::ppoll(&input, 1, nullptr, &open) < 0 && errno == EINTR) {
    }
    ::sigprocmask(SIG_SETMASK, &open, nullptr);
    return received == 0;
}

void end_if_signalled()
{
    const int signal = received;
    if (signal == 0)
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    // The default action must be back before raise, or record would only note the signal again.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // A signal the process cannot die of here (never for those taken).
    ::_exit(128 + signal);
}

int set_terminal_modes(int fd, int when, const termios& modes)
{
    int result = 0;
    // Retries when a signal interrupts tcsetattr, which can happen because the handlers are
    // installed without SA_RESTART.
    while ((result = ::tcsetattr(fd, when, &modes)) != 0 && errno == EINTR) {
    }
    return result;
}

void end_unless_guarded()
{
    if (active == 0)
        end_if_signalled();
}

}  // namespace interrupt
