/*
 * Tests a list of byte strings that serializes to a 64-bit little-endian count of the bytes that
 * follow, then each item as a 32-bit little-endian length and its bytes. The helpers build
 * expected buffers and lists. The tests pin exact encodings, a round trip, and how deserialize
 * treats short, inconsistent or oversized headers, then the plain list operations.
 */
#include "foundation/serializer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Writes v least significant byte first, the order both header fields use, so le64(4) is 04
// followed by seven zero bytes.
bytes le64(uint64_t v)
{
    bytes out(8);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

bytes le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Serializer list_of(std::initializer_list<bytes> items)
{
    Serializer s;
    for (const auto& it : items)
        s.push_back(it);
    return s;
}

std::vector<bytes> items_of(const Serializer& s)
{
    return {s.begin(), s.end()};
}

TEST(Serializer, GoldenEncodings)
{
    EXPECT_EQ(Serializer().serialize(), bytes(8, 0));
    // The total counts only bytes after the 8-byte header: one empty item is just its 4-byte
    // length, so 4; the last case is (4+1)+(4+0)+(4+3) = 16.
    EXPECT_EQ(list_of({{}}).serialize(), cat({le64(4), le32(0)}));
    EXPECT_EQ(list_of({{0x61, 0x62}}).serialize(), (bytes{0x06, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x61, 0x62}));
    EXPECT_EQ(list_of({{1}, {}, {2, 3, 4}}).serialize(), cat({le64(16), le32(1), {1}, le32(0), le32(3), {2, 3, 4}}));
}

TEST(Serializer, RoundTripKeepsItemsAndOrder)
{
    Serializer s = list_of({{1, 2, 3}, {}, bytes(1000, 0xAB), {0}});
    Serializer back;
    back.deserialize(s.serialize());
    EXPECT_EQ(items_of(back), items_of(s));
}

TEST(Serializer, ShortBuffersLeaveTheListAsItWas)
{
    // Each buffer here is 12 bytes or fewer, and each must leave the two items untouched rather
    // than clearing the list.
    for (const bytes& buffer : {Serializer().serialize(), list_of({{}}).serialize(), bytes{}, bytes(3, 0)}) {
        Serializer s = list_of({{9}, {8}});
        s.deserialize(buffer);
        EXPECT_EQ(items_of(s), (std::vector<bytes>{{9}, {8}})) << "buffer of " << buffer.size();
    }
}

struct Malformed {
    const char* what;
    bytes buffer;
    std::vector<bytes> expected;
    friend void PrintTo(const Malformed& m, std::ostream* os)
    {
        for (const char* c = m.what; *c != '\0'; ++c)
            *os << (*c == ' ' ? '_' : *c);
    }
};

class SerializerRead : public ::testing::TestWithParam<Malformed> {};

// The list starts with one item, so an expected empty result shows that deserialize dropped it
// rather than doing nothing.
TEST_P(SerializerRead, GivesTheExpectedItems)
{
    Serializer s = list_of({{0x77}});
    s.deserialize(GetParam().buffer);
    EXPECT_EQ(items_of(s), GetParam().expected);
}

// In every rejected case the whole list comes back empty, even when an earlier item was complete:
// with a total of 10, the item {1} takes 5 bytes and the second length of 5 overruns the 5 that
// are left.
INSTANTIATE_TEST_SUITE_P(
    Buffers, SerializerRead,
    ::testing::Values(
        Malformed{"thirteen bytes, one 1-byte item", cat({le64(5), le32(1), {0x42}}), {{0x42}}},
        Malformed{"total beyond the buffer", cat({le64(6), le32(1), {0x42}}), {}},
        Malformed{"total within the whole length but not after the header", cat({le64(13), le32(1), {0x42}}), {}},
        Malformed{"last length runs past total", cat({le64(10), le32(1), {1}, le32(5), {2}}), {}},
        Malformed{"length field itself cut by total", cat({le64(7), le32(1), {1}, {0, 0}}), {}},
        Malformed{"one to three bytes of total left", cat({le64(6), le32(1), {1}, {0}, le32(0)}), {}},
        Malformed{"huge length never over-reads", cat({le64(9), le32(0xFFFFFFFF), {1, 2, 3, 4, 5}}), {}},
        Malformed{"huge total", cat({le64(~0ull), le32(1), {1}}), {}},
        Malformed{"trailing bytes ignored", cat({le64(5), le32(1), {7}, {9, 9, 9}}), {{7}}},
        Malformed{"zero total with trailing bytes", cat({le64(0), le32(1), {7}}), {}}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so every other character of
        // the description becomes an underscore.
        std::string name = info.param.what;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

TEST(Serializer, ListOperations)
{
    Serializer s;
    EXPECT_TRUE(s.empty());
    // Popping from an empty list gives an empty byte string instead of failing.
    EXPECT_EQ(s.pop_front(), bytes{});
    EXPECT_EQ(s.pop_back(), bytes{});
    s.push_back(bytes{1});
    s.push_back(bytes{2});
    s.push_back(bytes{3});
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1], bytes{2});
    EXPECT_EQ(s.pop_front(), bytes{1});
    EXPECT_EQ(s.pop_back(), bytes{3});
    s.assign(bytes{5, 6});
    EXPECT_EQ(items_of(s), (std::vector<bytes>{{5, 6}}));
    s.clear();
    EXPECT_TRUE(s.empty());
}

}  // namespace
