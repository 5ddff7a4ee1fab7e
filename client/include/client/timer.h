#pragma once
#include <atomic>
#include <functional>
#include <thread>

// A callable run again and again on a worker thread of the timer's own, with
// a fixed pause before each run, until the timer is stopped: the console
// spinner of the programs that wait on a long blocking call, and the
// supervisor with which the session proxy watches the process that started
// it.
//
// The callable first runs one period after start(), then every period plus
// its own running time; there is no catching up. stop() lets a run that a
// pause was leading to happen once more, so it returns after at most one
// period and one run, and a timer stopped before its first period has passed
// still runs the callable once. The callable runs on the worker thread and
// touches only what is safe from there; it must not throw (an exception
// leaving it ends the program, as on any thread).
//
// A timer runs once: the stop flag is never cleared, so a start() after
// stop() ends its new worker at once without running anything, and a second
// start() while a worker runs is ignored.
class Timer {
public:
    Timer() = default;
    Timer(int period_ms, std::function<void()> callable);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void start(int period_ms, std::function<void()> callable);
    // Sets the stop flag and waits for the worker; nothing to wait for on a
    // timer never started or already stopped.
    void stop();

private:
    // Only the flag is shared between the threads, and the join orders the
    // rest: relaxed order is enough.
    std::atomic<bool> m_stop{false};
    std::thread m_worker;
};

// A timer started by its constructor and stopped by its destructor, before
// anything the check uses goes.
class Supervisor : public Timer {
public:
    Supervisor(int period_ms, std::function<void()> check);
    ~Supervisor();
};

// One step of the console spinner: writes " ", the next of "-", "\", "|",
// "/", and a carriage return to standard output, and flushes it, so the
// four characters turn in one place. Meant for one timer's thread at a time.
void spin_update();
