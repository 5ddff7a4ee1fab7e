// The timer behind the console spinner and the session proxy's supervisor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/timer.h"

using namespace std::chrono_literals;

namespace {

// Waits until the count reaches want, for at most limit.
bool wait_for(const std::atomic<int>& count, int want, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count.load() < want && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    return count.load() >= want;
}

}  // namespace

TEST(Timer, AStopBeforeTheFirstPeriodStillRunsTheCallableOnce)
{
    // Over many timers, so a worker that has not yet looked at the flag when
    // stop() comes is among them.
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> runs{0};
        {
            Timer timer(20, [&] { ++runs; });
            timer.stop();
            EXPECT_EQ(runs.load(), 1) << "round " << round;
        }
        EXPECT_EQ(runs.load(), 1) << "round " << round;
    }
}

TEST(Timer, OneNeverStartedDoesNothingAndOneStoppedNeverRunsAgain)
{
    {
        Timer idle;
    }
    {
        Timer idle;
        idle.stop();
        idle.stop();
    }

    std::atomic<int> runs{0};
    Timer timer;
    timer.stop();
    timer.start(1, [&] { ++runs; });
    timer.stop();
    EXPECT_EQ(runs.load(), 0) << "a timer runs once: a start after stop must not run the callable";

    Timer empty(1, std::function<void()>());
    empty.stop();
}

TEST(Timer, RepeatsAndStopReturnsWithinOnePeriodAndOneRun)
{
    constexpr auto period = 200ms;
    constexpr auto run_time = 50ms;
    std::atomic<int> runs{0};
    Timer timer(static_cast<int>(period.count()), [&] {
        std::this_thread::sleep_for(run_time);
        ++runs;
    });
    timer.start(1, [&] { runs += 100; });  // ignored while the worker runs
    ASSERT_TRUE(wait_for(runs, 2)) << "the callable did not run again";

    const int before = runs.load();
    const auto asked = std::chrono::steady_clock::now();
    timer.stop();
    const auto took = std::chrono::steady_clock::now() - asked;
    const int after = runs.load();
    EXPECT_LE(after - before, 1) << "more than one run after stop()";
    // A generous margin for a loaded machine: what this catches is a stop
    // that waits for further periods or never ends.
    EXPECT_LT(took, period + run_time + 500ms);

    std::this_thread::sleep_for(2 * period);
    EXPECT_EQ(runs.load(), after) << "the callable ran after stop() had returned";
}

TEST(Timer, TheSupervisorStartsItselfAndItsDestructionStopsIt)
{
    std::atomic<int> checks{0};
    int last = 0;
    {
        Supervisor supervisor(5, [&] { ++checks; });
        ASSERT_TRUE(wait_for(checks, 3));
    }
    last = checks.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(checks.load(), last);
}

TEST(Spinner, FiveStepsTurnOnceAroundAndBackToTheFirst)
{
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i)
        spin_update();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " -\r \\\r |\r /\r -\r");
}
