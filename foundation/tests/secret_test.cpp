#include "foundation/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <string>
#include <vector>

#include "foundation/serializer.h"
#include "secret_probe.h"

namespace {

// A Serializer is wiped item by item; a byte buffer or a text is not a list.
static_assert(foundation::byte_item_list<Serializer>);
static_assert(foundation::byte_item_list<std::deque<std::vector<unsigned char>>>);
static_assert(!foundation::byte_item_list<std::vector<unsigned char>>);
static_assert(!foundation::byte_item_list<foundation::secret_bytes>);
static_assert(!foundation::byte_item_list<std::string>);

// What the containers under test gave back, copied at the moment they gave
// it: the only way to see whether a wipe happened before the free.
std::vector<std::vector<unsigned char>> g_released;

template <typename T>
struct recording_allocator {
    using value_type = T;

    recording_allocator() = default;
    template <typename U>
    recording_allocator(const recording_allocator<U>&)
    {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* block, std::size_t n)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(block);
        g_released.emplace_back(bytes, bytes + n * sizeof(T));
        std::allocator<T>().deallocate(block, n);
    }
    template <typename U>
    bool operator==(const recording_allocator<U>&) const
    {
        return true;
    }
};

using recorded_bytes = std::vector<unsigned char, recording_allocator<unsigned char>>;
using recorded_text = std::basic_string<char, std::char_traits<char>, recording_allocator<char>>;
using recorded_wide = std::basic_string<wchar_t, std::char_traits<wchar_t>, recording_allocator<wchar_t>>;

bool all_zero(const std::vector<unsigned char>& block)
{
    return std::all_of(block.begin(), block.end(), [](unsigned char b) { return b == 0; });
}

// Every overload leaves its container empty and without storage, and the
// storage it gave back holds nothing of the secret. The texts are longer than
// the strings' in-object buffers, so they live in allocated storage.
TEST(Wipe, ZeroesBeforeGivingTheStorageBack)
{
    struct Case {
        const char* name;
        void (*run)();
    };
    const Case cases[] = {
        {"bytes",
         [] {
             recorded_bytes key(32);
             std::iota(key.begin(), key.end(), 1);
             g_released.clear();
             foundation::wipe(key);
             EXPECT_TRUE(key.empty());
             EXPECT_EQ(key.capacity(), 0u);
         }},
        {"text",
         [] {
             recorded_text hex("00112233445566778899aabbccddeeff");
             g_released.clear();
             foundation::wipe(hex);
             EXPECT_TRUE(hex.empty());
         }},
        {"wide text",
         [] {
             recorded_wide password(L"correct horse battery staple");
             g_released.clear();
             foundation::wipe(password);
             EXPECT_TRUE(password.empty());
         }},
        {"list of items",
         [] {
             std::deque<recorded_bytes> list;
             list.emplace_back(16, 0x5A);
             list.emplace_back();
             list.emplace_back(40, 0xC3);
             g_released.clear();
             foundation::wipe(list);
             EXPECT_TRUE(list.empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        ASSERT_FALSE(g_released.empty());
        for (const auto& block : g_released)
            EXPECT_TRUE(all_zero(block));
    }
}

TEST(Wipe, RawMemoryAndEmptyContainers)
{
    unsigned char block[24];
    std::fill(std::begin(block), std::end(block), 0xEE);
    foundation::wipe(block + 4, 16);
    EXPECT_EQ(block[3], 0xEE);
    EXPECT_TRUE(std::all_of(block + 4, block + 20, [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(block[20], 0xEE);
    foundation::wipe(nullptr, 16);

    std::vector<unsigned char> none;
    std::wstring nothing;
    foundation::wipe(none);
    foundation::wipe(nothing);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(nothing.empty());
}

// Every way a secret buffer gives storage back goes through the wipe: moving
// to larger storage as it grows, shrinking, a wipe, and its end.
TEST(SecretBytes, EveryBlockGivenBackIsZero)
{
    struct Case {
        const char* name;
        void (*run)();
    };
    const Case cases[] = {
        {"growth",
         [] {
             foundation::secret_bytes key;
             for (int i = 0; i < 1000; ++i)
                 key.push_back(static_cast<unsigned char>(i % 255 + 1));
         }},
        {"shrink",
         [] {
             foundation::secret_bytes key(4096, 0x77);
             key.resize(16);
             key.shrink_to_fit();
             EXPECT_EQ(key, foundation::secret_bytes(16, 0x77));
         }},
        {"wipe",
         [] {
             foundation::secret_bytes key(32, 0x42);
             foundation::wipe(key);
             EXPECT_TRUE(key.empty());
         }},
        {"end",
         [] {
             foundation::secret_bytes key(32, 0x42);
             foundation::secret_bytes copy = key;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        secret_probe probe;
        c.run();
        EXPECT_GT(probe.blocks(), 0u);
        EXPECT_EQ(probe.dirty(), 0u);
    }
}

}  // namespace
