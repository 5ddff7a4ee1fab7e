/*
 * Tests the cast helpers that turn integers, text and wide text into byte vectors and back, and
 * convert between UTF-8 and UTF-16 units. They pin down the byte layout, the exact-width rule when
 * reading integers, and which malformed input throws std::range_error.
 */
#include "foundation/cast.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace {

using bytes = std::vector<uint8_t>;

TEST(Cast, IntegerEncodingsAreLittleEndianOfFixedWidth)
{
    EXPECT_EQ(cast::to_vector<int>(-1), (bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(cast::to_vector<int>(0x01020304), (bytes{4, 3, 2, 1}));
    EXPECT_EQ(cast::to_vector<unsigned short>(0xABCD), (bytes{0xCD, 0xAB}));
    EXPECT_EQ(cast::to_vector<unsigned int>(0xFF00FF00u), (bytes{0x00, 0xFF, 0x00, 0xFF}));
    // long takes eight bytes here, so these checks expect a platform with 64-bit long.
    EXPECT_EQ(cast::to_vector<long>(-2), (bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(cast::to_vector<unsigned long>(0x0102030405060708ul), (bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(cast::to_vector<bool>(true), bytes{1});
    EXPECT_EQ(cast::to_vector<bool>(false), bytes{0});
}

TEST(Cast, IntegersReadBackOnlyFromTheirExactWidth)
{
    EXPECT_EQ(cast::to_integer<int>(cast::to_vector<int>(std::numeric_limits<int>::min())),
              std::numeric_limits<int>::min());
    EXPECT_EQ(cast::to_integer<unsigned long>(cast::to_vector<unsigned long>(~0ul)), ~0ul);
    EXPECT_EQ(cast::to_integer<long>(cast::to_vector<long>(-5)), -5);
    EXPECT_EQ(cast::to_integer<unsigned short>(bytes{0x34, 0x12}), 0x1234);

    // Any byte count other than the type's width reads as 0, whether too short or too long.
    EXPECT_EQ(cast::to_integer<int>(bytes{1, 2, 3}), 0);
    EXPECT_EQ(cast::to_integer<int>(bytes(8, 1)), 0);
    EXPECT_EQ(cast::to_integer<long>(bytes{}), 0);
    EXPECT_EQ(cast::to_integer<unsigned long>(bytes(4, 0xFF)), 0u);
    EXPECT_EQ(cast::to_integer<unsigned short>(bytes{1}), 0);
    // A single nonzero byte reads as true; two bytes fail the width rule and read as false.
    EXPECT_TRUE(cast::to_integer<bool>(bytes{0x02}));
    EXPECT_FALSE(cast::to_integer<bool>(bytes{0x00}));
    EXPECT_FALSE(cast::to_integer<bool>(bytes{1, 1}));
}

TEST(Cast, TextItems)
{
    EXPECT_EQ(cast::to_vector(std::string("ab")), (bytes{'a', 'b'}));
    EXPECT_EQ(cast::to_vector("ab"), (bytes{'a', 'b'}));
    // A null C string gives an empty vector, and the explicit length keeps embedded nulls.
    EXPECT_EQ(cast::to_vector(static_cast<const char*>(nullptr)), bytes{});
    const char raw[] = {'x', '\0', 'y'};
    EXPECT_EQ(cast::to_vector(raw, 3), (bytes{'x', 0, 'y'}));
    EXPECT_EQ(cast::to_string(bytes{'x', 0, 'y'}), std::string("x\0y", 3));
}

TEST(Cast, WideItemsAreFourBytesPerCharacter)
{
    EXPECT_EQ(cast::to_vector(std::wstring(L"A\u00e9")), (bytes{0x41, 0, 0, 0, 0xE9, 0, 0, 0}));
    // Nine bytes hold two whole four-byte characters; the trailing partial one is dropped.
    bytes nine{0x41, 0, 0, 0, 0x42, 0, 0, 0, 0x43};
    EXPECT_EQ(cast::to_wstring(nine), L"AB");
    EXPECT_EQ(cast::to_wstring(cast::to_vector(std::wstring(L"pass\u0436"))), L"pass\u0436");
}

TEST(Cast, Utf8ToUtf16Units)
{
    EXPECT_EQ(cast::to_wstring(std::string("abc")), L"abc");
    std::wstring e = cast::to_wstring(std::string("\xC3\xA9"));  // U+00E9
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(e[0]), 0xE9u);
    // U+1D11E minus 0x10000 is 0xD11E; its high ten bits 0x34 give 0xD800 + 0x34 = 0xD834 and its
    // low ten bits 0x11E give 0xDC00 + 0x11E = 0xDD1E.
    std::wstring g = cast::to_wstring(std::string("\xF0\x9D\x84\x9E"));  // U+1D11E
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(static_cast<uint32_t>(g[0]), 0xD834u);
    EXPECT_EQ(static_cast<uint32_t>(g[1]), 0xDD1Eu);
    // The largest code point leaves all twenty bits set after subtracting 0x10000, so both units
    // take their highest value.
    std::wstring top = cast::to_wstring(std::string("\xF4\x8F\xBF\xBF"));  // U+10FFFF
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(static_cast<uint32_t>(top[0]), 0xDBFFu);
    EXPECT_EQ(static_cast<uint32_t>(top[1]), 0xDFFFu);
    EXPECT_EQ(cast::to_wstring(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
    EXPECT_EQ(cast::to_wstring(std::string()), L"");
}

TEST(Cast, Utf16UnitsToUtf8)
{
    EXPECT_EQ(cast::to_string(std::wstring{static_cast<wchar_t>(0xD834), static_cast<wchar_t>(0xDD1E)}),
              "\xF0\x9D\x84\x9E");
    EXPECT_EQ(cast::to_string(std::wstring(L"\u00e9t\u00e9")), "\xC3\xA9t\xC3\xA9");
    const std::string mixed = "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C \xF0\x9F\x94\x91";
    // A round trip through UTF-16 units must give back the same UTF-8 bytes.
    EXPECT_EQ(cast::to_string(cast::to_wstring(mixed)), mixed);
    EXPECT_EQ(cast::to_string(std::wstring(L"a\0b", 3)), std::string("a\0b", 3));
}

TEST(Cast, InvalidTextThrowsRangeError)
{
    for (const std::string& bad : {std::string("\xC3"), std::string("\xFF"), std::string("a\x80z"),
                                   std::string("\xED\xA0\x80"),      // an encoded surrogate
                                   std::string("\xF4\x90\x80\x80"),  // above U+10FFFF
                                   std::string("\xC0\xAF")}) {       // overlong "/"
        EXPECT_THROW(cast::to_wstring(bad), std::range_error) << testing::PrintToString(bad);
    }
    const std::wstring lone_high{static_cast<wchar_t>(0xD834)};
    const std::wstring lone_low{L'a', static_cast<wchar_t>(0xDD1E)};
    // to_string reads each wchar_t as one UTF-16 unit, so a value above 0xFFFF is rejected rather
    // than encoded.
    const std::wstring not_a_unit{static_cast<wchar_t>(0x1F511)};
    for (const std::wstring& bad : {lone_high, lone_low, not_a_unit}) {
        EXPECT_THROW(cast::to_string(bad), std::range_error);
    }
}

}  // namespace
