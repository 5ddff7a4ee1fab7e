/*
 * Tests foundation::make_deferred, which holds a callable and its arguments and calls it when the
 * guard leaves scope.
 */
#include "foundation/defer.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

TEST(Defer, LvaluesAreSeenAtTheEndRvaluesAsGiven)
{
    int seen_ref = 0;
    int seen_val = 0;
    {
        int handle = 1;
        auto guard = foundation::make_deferred(
            [&](int& h, int v) {
                seen_ref = h;
                seen_val = v;
            },
            handle, 7);
        // handle was passed as an lvalue and is held by reference, so the call sees 42; the rvalue
        // 7 was stored by value.
        handle = 42;
    }
    EXPECT_EQ(seen_ref, 42);
    EXPECT_EQ(seen_val, 7);
}

TEST(Defer, RunsOnceOnEveryWayOut)
{
    int calls = 0;
    auto body = [&](bool fail) {
        auto guard = foundation::make_deferred([&calls] { ++calls; });
        if (fail) {
            throw std::runtime_error("early");
        }
    };
    body(false);
    EXPECT_THROW(body(true), std::runtime_error);
    // One call from the normal return and one from unwinding after the throw.
    EXPECT_EQ(calls, 2);
}

TEST(Defer, MovedInArgumentIsOwnedByTheGuard)
{
    auto resource = std::make_unique<std::string>("held");
    std::string released;
    {
        auto guard =
            foundation::make_deferred([&](std::unique_ptr<std::string>& r) { released = *r; }, std::move(resource));
    }
    EXPECT_EQ(released, "held");
}

}  // namespace
