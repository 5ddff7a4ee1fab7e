/*
 * Tests a 16-byte identifier. A new one is null and prints as zeros, generate makes a random
 * version-4 value, and parse accepts only exact 36-character text and keeps the old value on
 * failure. Moving leaves the source null.
 */
#include "foundation/uuid.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(Uuid, NewIsNullWithZeroText)
{
    Uuid id;
    EXPECT_TRUE(id.is_null());
    EXPECT_EQ(id.str(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, GenerateGivesVersionFourLowerCase)
{
    Uuid a;
    a.generate();
    Uuid b;
    b.generate();
    EXPECT_FALSE(a.is_null());
    EXPECT_NE(a, b);
    const std::string text = a.str();
    ASSERT_EQ(text.size(), 36u);
    // In 8-4-4-4-12 text, index 14 is the first digit of the third group, which holds the version.
    EXPECT_EQ(text[14], '4');
    for (char c : text) {
        EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
    }
    Uuid parsed;
    // upper gives capital hex digits, so parse must accept both cases.
    ASSERT_TRUE(parsed.parse(a.upper()));
    EXPECT_EQ(parsed, a);
}

TEST(Uuid, ParseRejectsBadTextAndKeepsValue)
{
    Uuid id;
    ASSERT_TRUE(id.parse("0123abcd-4567-89ab-cdef-0123456789ab"));
    // Each of these is rejected: empty text, 35 and 37 characters, a wrong separator, a non-hex
    // digit, and a NUL inside the 36 characters.
    for (const std::string& bad :
         {std::string(""), std::string("0123abcd-4567-89ab-cdef-0123456789a"),
          std::string("0123abcd-4567-89ab-cdef-0123456789abc"), std::string("0123abcd_4567-89ab-cdef-0123456789ab"),
          std::string("0123abcg-4567-89ab-cdef-0123456789ab"),
          std::string("0123abcd-4567-89ab-cdef-0123456789a\0", 36)}) {
        EXPECT_FALSE(id.parse(bad)) << bad;
    }
    EXPECT_EQ(id.str(), "0123abcd-4567-89ab-cdef-0123456789ab");
}

TEST(Uuid, BytesAndShortVectors)
{
    std::vector<uint8_t> bytes(20);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i + 1);
    Uuid id(bytes);
    // Only the first 16 of the 20 bytes are used.
    EXPECT_EQ(id.get(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16));
    EXPECT_EQ(id.str(), "01020304-0506-0708-090a-0b0c0d0e0f10");

    // Fewer than 16 bytes is the null identifier, never an over-read.
    EXPECT_TRUE(Uuid(std::vector<uint8_t>(15, 0xFF)).is_null());
    EXPECT_TRUE(Uuid(std::vector<uint8_t>{}).is_null());
    id = std::vector<uint8_t>(3, 1);
    EXPECT_TRUE(id.is_null());
}

TEST(Uuid, CopyAndMove)
{
    Uuid a;
    a.generate();
    const Uuid copy = a;
    EXPECT_EQ(copy, a);
    Uuid moved(std::move(a));
    EXPECT_EQ(moved, copy);
    EXPECT_TRUE(a.is_null());  // NOLINT(bugprone-use-after-move)
    Uuid target;
    target = std::move(moved);
    EXPECT_EQ(target, copy);
    EXPECT_TRUE(moved.is_null());  // NOLINT(bugprone-use-after-move)
    Uuid& self = target;
    // Moving a value into itself must keep the value.
    target = std::move(self);
    EXPECT_EQ(target, copy);
    target.clear();
    EXPECT_TRUE(target.is_null());
}

}  // namespace
