/*
 * Tests string helpers, hex conversion, and time printing and parsing, with the time zone pinned
 * during the time tests.
 */
#include "foundation/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using pieces = std::vector<std::string>;

struct SplitCase {
    std::string text;
    std::size_t limit;
    pieces expected;
    friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << '[' << c.text << "]/" << c.limit; }
};

class UtilSplitChar : public ::testing::TestWithParam<SplitCase> {};

TEST_P(UtilSplitChar, FollowsLineReading)
{
    EXPECT_EQ(util::split(GetParam().text, ',', GetParam().limit), GetParam().expected);
}

// The character split drops a trailing empty piece as line reading does: "a,b," gives two pieces
// and "," gives one empty piece. A limit of n keeps only the first n pieces, and 0 keeps all of
// them.
INSTANTIATE_TEST_SUITE_P(Cases, UtilSplitChar,
                         ::testing::Values(SplitCase{"a,b,", 0, {"a", "b"}}, SplitCase{",a", 0, {"", "a"}},
                                           SplitCase{"", 0, {}}, SplitCase{"a,,b", 0, {"a", "", "b"}},
                                           SplitCase{",", 0, {""}}, SplitCase{"a,b", 1, {"a"}},
                                           SplitCase{"a,b,c", 2, {"a", "b"}}, SplitCase{"a,b", 5, {"a", "b"}},
                                           SplitCase{"abc", 0, {"abc"}}));

TEST(Util, SplitOnSeparatorTextKeepsTheLastPiece)
{
    // Splitting on separator text keeps the last piece even when it is empty, so "" gives one
    // empty piece and "::" gives two.
    EXPECT_EQ(util::split("a,b,", std::string(",")), (pieces{"a", "b", ""}));
    EXPECT_EQ(util::split("", std::string(",")), (pieces{""}));
    EXPECT_EQ(util::split("a::b::::c", std::string("::")), (pieces{"a", "b", "", "c"}));
    EXPECT_EQ(util::split("::", std::string("::")), (pieces{"", ""}));
}

TEST(Util, Join)
{
    EXPECT_EQ(util::join({"only"}, '\n'), "only");
    EXPECT_EQ(util::join({}, '\n'), "");
    EXPECT_EQ(util::join({"a", "", "b"}, '\n'), "a\n\nb");
}

TEST(Util, RemoveSpacesAndLower)
{
    std::string s = " a\tb\nc\vd\fe\rf g ";
    util::remove_spaces(s);
    EXPECT_EQ(s, "abcdefg");
    EXPECT_EQ(util::lower("MiXeD-09"), "mixed-09");
}

TEST(Util, Hex)
{
    EXPECT_EQ(util::hexlify({0x00, 0xAB}), "00ab");
    EXPECT_EQ(util::hexlify({}), "");
    EXPECT_EQ(util::unhexlify("00aBfF"), (std::vector<uint8_t>{0x00, 0xAB, 0xFF}));
    // Odd lengths, non-hex digits, a 0x prefix and surrounding spaces each reject the whole text,
    // giving an empty result.
    for (const char* bad : {"abc", "0g", "zz", "0x12", " 1", "1 "}) {
        EXPECT_TRUE(util::unhexlify(bad).empty()) << bad;
    }
    const std::vector<uint8_t> all = [] {
        std::vector<uint8_t> v;
        for (int i = 0; i < 256; ++i)
            v.push_back(static_cast<uint8_t>(i));
        return v;
    }();
    // Every byte value from 0 to 255 must survive the round trip.
    EXPECT_EQ(util::unhexlify(util::hexlify(all)), all);
}

class UtilTime : public ::testing::Test {
protected:
    // TZ is saved and then set to UTC so that local time equals UTC and the expected strings stay
    // fixed; tzset makes the C library read the new value.
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        m_saved = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        // Restores TZ exactly as it was, unsetting it when it was absent before.
        if (m_saved) {
            setenv("TZ", m_saved->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::optional<std::string> m_saved;
};

TEST_F(UtilTime, PrintsAndParsesLocalTime)
{
    EXPECT_EQ(util::print_time_iso_8601(0), "1970-01-01 00:00:00");
    EXPECT_EQ(util::print_time_iso_8601(1700000000), "2023-11-14 22:13:20");
    // Parsing accepts a T separator, and a date on its own means midnight: 1970-01-02 is 86400
    // seconds.
    EXPECT_EQ(util::parse_time("2023-11-14T22:13:20"), 1700000000);
    EXPECT_EQ(util::parse_time("1970-01-02"), 86400);
    // A year local time cannot hold.
    EXPECT_EQ(util::print_time_iso_8601(INT64_MAX), "");
}

TEST(Util, LinuxVersionCode)
{
    EXPECT_EQ(util::get_linux_version(), 331273);
}

}  // namespace
