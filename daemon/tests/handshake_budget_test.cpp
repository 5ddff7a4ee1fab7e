// The limits on SetAuthData: one per Open of a session, and a budget per
// caller uid in a window of time.
#include "handshake_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using verdict = handshake_budget::verdict;
using clock_type = handshake_budget::clock;
using std::chrono::milliseconds;

const clock_type::time_point t0 = clock_type::time_point() + std::chrono::hours(1);

struct step {
    uid_t uid;
    milliseconds at;  // after t0
    verdict expected;
};

TEST(HandshakeBudget, EachUidHasEightPerWindowAndOneWarning)
{
    const milliseconds window = std::chrono::duration_cast<milliseconds>(handshake_budget::window);
    std::vector<step> steps;
    for (int i = 0; i < 8; ++i)
        steps.push_back({1000, milliseconds(i), verdict::admitted});
    steps.push_back({1000, milliseconds(9), verdict::refused_first});
    steps.push_back({1000, milliseconds(10), verdict::refused});
    // Another account is not held back by the first one.
    steps.push_back({1001, milliseconds(11), verdict::admitted});
    steps.push_back({1000, window - milliseconds(1), verdict::refused});
    // The window ends: a new count, and a new warning when it is spent.
    for (int i = 0; i < 8; ++i)
        steps.push_back({1000, window + milliseconds(i), verdict::admitted});
    steps.push_back({1000, window + milliseconds(8), verdict::refused_first});
    // Root is never limited.
    for (int i = 0; i < 20; ++i)
        steps.push_back({0, milliseconds(i), verdict::admitted});

    handshake_budget budget;
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(budget.admit(steps[i].uid, t0 + steps[i].at), steps[i].expected) << "step " << i;
}

TEST(HandshakeBudget, OneDerivationPerOpenOfASession)
{
    handshake_budget budget;
    transfer_session first;
    transfer_session second;

    EXPECT_FALSE(budget.repeated(first));
    budget.reached(first);
    EXPECT_TRUE(budget.repeated(first));
    EXPECT_FALSE(budget.repeated(second));

    budget.opened(first);
    EXPECT_FALSE(budget.repeated(first));
    budget.reached(first);

    // A session that takes a new id is another session to the limit; the
    // handshake cannot reach SetAuthData again without a new Open anyway.
    first.switch_context();
    EXPECT_FALSE(budget.repeated(first));
}

// A session that left may leave its place to a new one: the new one starts
// afresh.
TEST(HandshakeBudget, ANewSessionInTheSamePlaceStartsAfresh)
{
    handshake_budget budget;
    alignas(transfer_session) unsigned char place[sizeof(transfer_session)];
    auto* old_session = new (place) transfer_session();
    budget.reached(*old_session);
    ASSERT_TRUE(budget.repeated(*old_session));
    old_session->~transfer_session();

    auto* new_session = new (place) transfer_session();
    EXPECT_FALSE(budget.repeated(*new_session));
    new_session->~transfer_session();
}

}  // namespace
