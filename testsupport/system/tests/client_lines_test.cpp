// Steps and answers cross a line each: a word may hold anything a password,
// a crafted user name or an error message holds and still come back whole.
#include <gtest/gtest.h>

#include "client_lines.h"

using namespace nrvtest;

TEST(ClientLines, WordsComeBackWhole)
{
    const std::vector<std::vector<std::string>> cases = {
        {"open"},
        {"handshake", "alice", "pass word"},
        {"call", "/p", "i.f", "Member", ""},
        {"tab\tinside", "line\nbreak", "back\\slash", "\\t is not a tab", "ends with \\"},
        {"", "", ""},
        {"пароль", "x<y", "a\"b", "../x"},
    };
    for (const auto& words : cases) {
        const std::string line = lines::join(words);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(lines::split(line), words) << line;
    }
}

TEST(ClientLines, HexadecimalPayloads)
{
    const std::vector<unsigned char> all = [] {
        std::vector<unsigned char> b;
        for (int i = 0; i < 256; ++i)
            b.push_back(static_cast<unsigned char>(i));
        return b;
    }();
    std::vector<unsigned char> back;
    ASSERT_TRUE(lines::from_hex(lines::to_hex(all), back));
    EXPECT_EQ(back, all);
    EXPECT_EQ(lines::to_hex({0x00, 0xab, 0x0f}), "00ab0f");
    ASSERT_TRUE(lines::from_hex("", back));
    EXPECT_TRUE(back.empty());
    ASSERT_TRUE(lines::from_hex("ABcd", back));
    EXPECT_EQ(back, (std::vector<unsigned char>{0xab, 0xcd}));
    for (const char* bad : {"0", "abc", "0g", "- ", "zz"})
        EXPECT_FALSE(lines::from_hex(bad, back)) << bad;
}
