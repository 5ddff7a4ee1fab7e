#include "client/timer.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>

Timer::Timer(int period_ms, std::function<void()> callable)
{
    start(period_ms, std::move(callable));
}

Timer::~Timer()
{
    stop();
}

void Timer::start(int period_ms, std::function<void()> callable)
{
    // Moving a new thread over a running one would end the program, and so
    // would calling an empty function on the worker.
    if (m_worker.joinable() || !callable)
        return;
    // The first look at the flag is taken here rather than on the worker,
    // which may not be scheduled before a quick stop(): a timer stopped
    // within its first period thus always runs once, and one started after
    // stop() never does.
    const bool stopped = m_stop.load(std::memory_order_relaxed);
    m_worker = std::thread([this, stopped, period_ms, callable = std::move(callable)] {
        if (stopped)
            return;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
            callable();
        } while (!m_stop.load(std::memory_order_relaxed));
    });
}

void Timer::stop()
{
    m_stop.store(true, std::memory_order_relaxed);
    if (m_worker.joinable())
        m_worker.join();
}

Supervisor::Supervisor(int period_ms, std::function<void()> check) : Timer(period_ms, std::move(check)) {}

Supervisor::~Supervisor()
{
    stop();
}

void spin_update()
{
    static const char turns[] = {'-', '\\', '|', '/'};
    static std::uint8_t position = 0;
    const char shown = turns[position];
    if (++position > 3)
        position = 0;
    std::printf(" %c\r", shown);
    std::fflush(stdout);
}
