/*
 * Tests a keyed store of objects of different types. An lvalue is held by reference and never
 * owned, a shared_ptr shares ownership, the first entry for a key wins, and get returns null for
 * an absent key or for a type other than the stored one.
 */
#include "foundation/store_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Sets the flag it was given when it is destroyed, so a test can see exactly when the store lets
// an object die.
struct Tracked {
    explicit Tracked(bool* destroyed) : flag(destroyed) {}
    ~Tracked() { *flag = true; }
    bool* flag;
};

TEST(StoreManager, ReferenceEntriesNeverDestroyTheObject)
{
    bool destroyed = false;
    {
        Tracked object(&destroyed);
        {
            nrvl::StoreManager store;
            ASSERT_TRUE(store.add("database", object));
            EXPECT_EQ(store.get<Tracked>("database").get(), &object);
        }
        // The store is gone but object still lives, so destroying the store did not destroy the
        // object.
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
}

TEST(StoreManager, SharedEntriesLiveWithTheirLastHolder)
{
    bool destroyed = false;
    std::shared_ptr<Tracked> held;
    {
        nrvl::StoreManager store;
        ASSERT_TRUE(store.add("shared", std::make_shared<Tracked>(&destroyed)));
        held = store.get<Tracked>("shared");
        ASSERT_TRUE(held);
    }
    // The store's copy went away with the store, but held keeps the object alive until it is
    // reset.
    EXPECT_FALSE(destroyed);
    held.reset();
    EXPECT_TRUE(destroyed);
}

TEST(StoreManager, FirstEntryOfAKeyStays)
{
    nrvl::StoreManager store;
    int first = 1;
    int second = 2;
    EXPECT_TRUE(store.add("x", first));
    EXPECT_FALSE(store.add("x", second));
    EXPECT_FALSE(store.add("x", std::make_shared<int>(3)));
    EXPECT_EQ(*store.get<int>("x"), 1);
    EXPECT_EQ(store.get<int>("absent"), nullptr);
    store.remove("x");
    EXPECT_EQ(store.get<int>("x"), nullptr);
    // Removing a key that is already absent must pass without failing the test.
    store.remove("x");
}

TEST(StoreManager, GetOfAnotherTypeIsNull)
{
    nrvl::StoreManager store;
    std::pair<std::wstring, std::vector<uint8_t>> pair{L"password", {1, 2}};
    auto stop = std::make_shared<std::function<void()>>([] {});
    store.add("pair", pair);
    store.add("stop", stop);
    std::function<void()> lvalue_shared_fn = [] {};
    auto lvalue_shared = std::make_shared<std::function<void()>>(lvalue_shared_fn);
    store.add("stop_no_save", lvalue_shared);

    EXPECT_EQ(store.get<std::string>("pair"), nullptr);
    EXPECT_EQ(store.get<std::function<void()>>("pair"), nullptr);
    EXPECT_EQ(store.get<int>("stop"), nullptr);
    auto as_pair = store.get<std::pair<std::wstring, std::vector<uint8_t>>>("pair");
    ASSERT_TRUE(as_pair);
    EXPECT_EQ(as_pair->first, L"password");
    EXPECT_EQ(store.get<std::function<void()>>("stop"), stop);
    // A shared_ptr passed as an lvalue is still stored as shared, so get gives back that same
    // pointer.
    EXPECT_EQ(store.get<std::function<void()>>("stop_no_save"), lvalue_shared);
    // get names the object's type, not the shared_ptr that wraps it.
    EXPECT_EQ(store.get<std::shared_ptr<std::function<void()>>>("stop"), nullptr);
}

}  // namespace
