// User identifiers: allocation order, reuse, the stored state, and how a
// stored state that nothing checked is made to agree with the entries.

#include <gtest/gtest.h>

#include <limits>

#include "database/id_manager.h"
#include "test_support.h"

using namespace dbtest;

namespace {

// Obtains n identifiers in order and returns them in the order they were given out.
std::vector<std::uint64_t> take(DatabaseIdManager& ids, int n)
{
    std::vector<std::uint64_t> out;
    for (int i = 0; i < n; ++i)
        out.push_back(ids.obtain_id());
    return out;
}

// Writes each identifier as 8 bytes, least significant first, one after another. For example, 2
// becomes 02 followed by seven zero bytes.
bytes ids_of(std::initializer_list<std::uint64_t> ids)
{
    bytes out;
    for (std::uint64_t id : ids)
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<unsigned char>(id >> (8 * i)));
    return out;
}

// Builds the three-item list that load reads: the next identifier, then the used identifiers, then
// the released ones.
bytes state(std::uint64_t next, std::initializer_list<std::uint64_t> used,
            std::initializer_list<std::uint64_t> released)
{
    return list_of({ids_of({next}), ids_of(used), ids_of(released)});
}

}  // namespace

// Identifiers start at 1, and the smallest released one is reused before next grows. Releasing an
// identifier that was never given out is ignored.
TEST(IdManager, AllocatesFromOneAndReusesTheSmallestReleased)
{
    DatabaseIdManager ids;
    EXPECT_EQ(take(ids, 3), (std::vector<std::uint64_t>{1, 2, 3}));
    ids.release_id(2);
    EXPECT_EQ(take(ids, 2), (std::vector<std::uint64_t>{2, 4}));

    ids.release_id(3);
    ids.release_id(2);
    // released is listed in ascending order whatever order the releases came in.
    EXPECT_EQ(ids.released(), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(take(ids, 3), (std::vector<std::uint64_t>{2, 3, 5}));

    ids.release_id(77);  // never given out
    EXPECT_TRUE(ids.released().empty());
    EXPECT_EQ(ids.obtain_id(), 6u);
}

TEST(IdManager, StoredStateGoldenAndRoundTrip)
{
    DatabaseIdManager ids;
    take(ids, 3);
    ids.release_id(3);
    ids.release_id(1);
    const bytes golden = hex("2c00000000000000"
                             "08000000 0400000000000000"
                             "08000000 0200000000000000"
                             "10000000 01000000000000000300000000000000");
    // After taking 1 to 3 and releasing 3 and 1, the saved state holds next 4, used {2} and
    // released {1, 3}. Loading it gives out 1, 3 and then 4.
    EXPECT_EQ(ids.save(), golden);

    DatabaseIdManager read;
    read.load(golden);
    EXPECT_EQ(read.next_id(), 4u);
    EXPECT_EQ(read.used().size(), 1u);
    EXPECT_EQ(take(read, 3), (std::vector<std::uint64_t>{1, 3, 4}));
}

TEST(IdManager, LoadIgnoresAPartialTrailingGroup)
{
    DatabaseIdManager ids;
    bytes used = ids_of({9});
    used.insert(used.end(), {1, 2, 3, 4});
    // The used item is 12 bytes long, so load reads one full 8-byte identifier, 9, and ignores the
    // 4 bytes left over.
    ids.load(list_of({ids_of({10}), used, {}}));
    EXPECT_EQ(ids.used().size(), 1u);
    EXPECT_TRUE(ids.used().contains(9));

    DatabaseIdManager untouched;
    untouched.obtain_id();
    // Loading empty input keeps the current state, so next stays at 2 after one identifier was
    // taken.
    untouched.load({});
    EXPECT_EQ(untouched.next_id(), 2u);
}

TEST(IdManager, ReconciliationWithTheEntries)
{
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        bytes stored;
        std::vector<std::uint64_t> users;
        std::vector<std::uint64_t> expected;  // the next identifiers given out
    };
    // reconcile raises next above every user and adds users to the used set. It also drops
    // released identifiers that a user holds, as well as 0 and repeats. When the highest user sits
    // at the top, it gives the smallest free identifiers, 2 then 3, instead of wrapping to 0.
    const Case cases[] = {
        {"consistent state", state(4, {1, 2, 3}, {}), {1, 2, 3}, {4, 5}},
        {"next of 0 starts at 1", state(0, {}, {}), {}, {1, 2}},
        {"next behind the users", state(1, {}, {}), {1, 2, 5}, {6, 7}},
        {"users missing from the used set", state(3, {}, {}), {1, 2}, {3, 4}},
        {"released identifier that a user holds", state(4, {1, 3}, {2}), {1, 2, 3}, {4, 5}},
        {"released 0 and repeats", state(5, {1, 4}, {0, 2, 2, 3}), {1, 4}, {2, 3, 5}},
        {"released beyond next", state(2, {1}, {9}), {1}, {9, 10}},
        {"next at the top does not wrap", state(top, {}, {}), {1, 2}, {3, 4}},
        {"a user at the top", state(5, {}, {}), {1, top}, {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DatabaseIdManager ids;
        ids.load(c.stored);
        ids.reconcile(c.users);
        const auto given = take(ids, static_cast<int>(c.expected.size()));
        EXPECT_EQ(given, c.expected);
        for (std::uint64_t id : given) {
            EXPECT_NE(id, 0u);
            for (std::uint64_t user : c.users)
                EXPECT_NE(id, user);
        }
    }
}

TEST(IdManager, NeverGivesZeroOrAnIdentifierInUseEvenUnreconciled)
{
    DatabaseIdManager ids;
    // Even without reconcile, the identifiers given out skip 0 and the used 1 and 2, so they are 3
    // and then 4.
    ids.load(state(0, {1, 2}, {0, 1}));
    EXPECT_EQ(take(ids, 2), (std::vector<std::uint64_t>{3, 4}));
}
