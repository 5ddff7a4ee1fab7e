// The queued work on a plain GLib main context (the default one, which the
// tray's loop runs), without GTK or a display.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_context.h"

namespace {

using nrvtray::AppContext;
namespace event_loop = nrvtray::event_loop;

// One iteration that dispatches whatever is ready; false when nothing was.
bool iterate()
{
    return g_main_context_iteration(nullptr, FALSE) != FALSE;
}

void run_until_idle()
{
    for (int i = 0; i < 100 && iterate(); ++i) {
    }
}

std::size_t waiting(AppContext& app)
{
    return app.sources.guard()->size();
}

}  // namespace

TEST(Dispatch, SameClosureQueuedTwiceRunsTwiceOnceEach)
{
    AppContext app;
    int runs = 0;
    const std::function<void()> closure = [&runs] { ++runs; };
    event_loop::attach(app, std::function<void()>(closure));
    event_loop::attach(app, std::function<void()>(closure));
    EXPECT_EQ(waiting(app), 2u);
    run_until_idle();
    EXPECT_EQ(runs, 2);
    // No entry is left for a source that ran.
    EXPECT_EQ(waiting(app), 0u);
    run_until_idle();
    EXPECT_EQ(runs, 2);
}

TEST(Dispatch, QueuedFromARunningClosureRunsInALaterIteration)
{
    AppContext app;
    std::vector<std::string> order;
    bool entry_emptied = false;
    event_loop::attach(app, [&] {
        order.push_back("first");
        // While it runs, its entry is still there, emptied.
        auto store = app.sources.guard();
        entry_emptied = store->size() == 1 && !store->begin()->second;
    });
    run_until_idle();
    ASSERT_EQ(order, std::vector<std::string>{"first"});
    EXPECT_TRUE(entry_emptied);

    order.clear();
    event_loop::attach(app, [&] {
        order.push_back("outer");
        event_loop::attach(app, [&] { order.push_back("inner"); });
    });
    ASSERT_TRUE(iterate());
    EXPECT_EQ(order, std::vector<std::string>{"outer"});
    ASSERT_TRUE(iterate());
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
    EXPECT_EQ(waiting(app), 0u);
}

// The closures that carry a password wait behind everything else.
TEST(Dispatch, PasswordPriorityRunsAfterDefaultWork)
{
    AppContext app;
    std::vector<std::string> order;
    event_loop::attach(app, event_loop::password_priority, [&] { order.push_back("password"); });
    event_loop::attach(app, [&] { order.push_back("default"); });
    run_until_idle();
    EXPECT_EQ(order, (std::vector<std::string>{"default", "password"}));
}

TEST(Dispatch, ClosuresPendingWhenTheLoopEndsNeverRun)
{
    int runs = 0;
    auto held = std::make_shared<int>(7);
    {
        AppContext app;
        event_loop::attach(app, [&runs, held] { ++runs; });
        event_loop::attach(app, event_loop::password_priority, [&runs, held] { ++runs; });
        EXPECT_EQ(held.use_count(), 3);
    }
    // Dropped with the state, and gone from the main context: iterating it
    // now touches nothing that was freed.
    EXPECT_EQ(held.use_count(), 1);
    run_until_idle();
    EXPECT_EQ(runs, 0);
}

TEST(UniformType, HoldsOneValueOfItsOwnType)
{
    using nrvtray::widget_env::unmount_widget::timer_context;
    nrvtray::uniform_type empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.get_if<timer_context>(), nullptr);

    nrvtray::uniform_type data = nrvtray::make_uniform<timer_context>();
    EXPECT_EQ(data.get<timer_context>().ticks, 0);
    EXPECT_EQ(data.get<timer_context>().limit, 60);
    data.get<timer_context>().ticks = 1;
    nrvtray::uniform_type moved = std::move(data);
    EXPECT_EQ(moved.get<timer_context>().ticks, 1);
    EXPECT_EQ(moved.get_if<int>(), nullptr);
    EXPECT_THROW(moved.get<int>(), std::bad_cast);
}
