/*
 * Tests the sample store Entropy<128> and the keyboard seed generator randgen::biological. Entropy
 * receives raw 64-bit samples, or clock readings taken through saveTime and addWithTimeCheck. The
 * tests check the min and max after one sample, the 128-sample cap and when the threshold is
 * reached. They also check the time-window check and minus dropping the newest sample. biological
 * is driven by a scripted key source whose time also serves as the clock, to check begin and end
 * calls, output size, and failure on useless samples or end of input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "nrvinit/biological.h"
#include "nrvinit/entropy.h"

namespace {

// A clock that gives recorded time stamps in turn.
struct recorded_clock {
    // Once only one stamp is left it is repeated forever, so extra reads never touch an empty
    // deque.
    std::deque<std::uint64_t> stamps;
    std::uint64_t operator()()
    {
        const std::uint64_t now = stamps.front();
        if (stamps.size() > 1)
            stamps.pop_front();
        return now;
    }
};

std::vector<std::uint64_t> samples_of(const Entropy<128>& e)
{
    return {e.data(), e.data() + e.get_length()};
}

}  // namespace

TEST(Entropy, MinAndMaxAfterTheFirstSample)
{
    struct {
        std::uint8_t low;
        std::uint32_t min;
        std::uint32_t max;
    } cases[] = {{0xFF, 1, 1}, {0x00, 0, 0}, {0x01, 0, 1}, {0x7F, 0, 1}};
    for (const auto& c : cases) {
        Entropy<128> e([] { return std::uint64_t{0}; });
        EXPECT_FALSE(e.add(0x1234500 | c.low));
        EXPECT_EQ(e.min(), c.min) << int(c.low);
        EXPECT_EQ(e.max(), c.max) << int(c.low);
    }
}

TEST(Entropy, SamplesSharingTheirLowBitsNeverReachTheThreshold)
{
    Entropy<128> e([] { return std::uint64_t{0}; });
    // Every sample has low byte 0x5A and only its higher bits vary, so add never reports the
    // threshold, even at 128 samples.
    for (std::uint64_t i = 0; i < 128; ++i)
        EXPECT_FALSE(e.add(i << 8 | 0x5A)) << i;
    EXPECT_EQ(e.get_length(), 128u);
    EXPECT_FALSE(e.add(0x77)) << "a full store takes nothing";
    EXPECT_EQ(e.get_length(), 128u);
}

TEST(Entropy, VariedLowBytesReachTheThresholdBefore128)
{
    Entropy<128> e([] { return std::uint64_t{0}; });
    std::uint32_t x = 12345;
    bool reached = false;
    while (!reached && e.get_length() < 128) {
        // Linear congruential step; the sample drops x's lowest 8 bits, so its low byte comes from
        // the more varied middle bits.
        x = x * 1103515245 + 12345;
        reached = e.add(x >> 8);
    }
    EXPECT_TRUE(reached);
    EXPECT_LT(e.get_length(), 128u);
    EXPECT_GT(e.get_length(), 32u) << "259 bits need more than 32 samples of 8 bits";
}

TEST(Entropy, LateKeysAreNotCountedAndWrongKeysDropTheNewest)
{
    // Stamps come in pairs, one for saveTime and one for the key; the stored sample is the key's
    // stamp. The pairs are 100 us, 10'000'001 us and 50 us apart, so the middle one is rejected.
    recorded_clock clock{{1'000'000, 1'000'100, 2'000'000, 12'000'001, 20'000'000, 20'000'050}};
    Entropy<128> e(std::ref(clock));
    e.saveTime();
    e.addWithTimeCheck();  // 100 us after its character
    e.saveTime();
    e.addWithTimeCheck();  // 10 s and 1 us later: not counted
    EXPECT_EQ(samples_of(e), std::vector<std::uint64_t>({1'000'100}));
    e.saveTime();
    e.addWithTimeCheck();
    EXPECT_EQ(samples_of(e), std::vector<std::uint64_t>({1'000'100, 20'000'050}));

    const auto min = e.min();
    // Drops the newest sample, 20'000'050; min may fall but not rise.
    e.minus();
    EXPECT_EQ(samples_of(e), std::vector<std::uint64_t>({1'000'100}));
    EXPECT_LE(e.min(), min);
    e.minus();
    e.minus();  // nothing held: nothing changes
    EXPECT_EQ(e.get_length(), 0u);
    EXPECT_EQ(e.min(), 0u);
    EXPECT_EQ(e.max(), 0u);

    // The key's stamp is earlier than the saved one, so the gap is negative and nothing is stored.
    recorded_clock backwards{{5'000'000, 4'000'000}};
    Entropy<128> b(std::ref(backwards));
    b.saveTime();
    b.addWithTimeCheck();
    EXPECT_EQ(b.get_length(), 0u) << "a clock that went backwards fails the check";
}

namespace {

// Types what is shown, one wrong key at a chosen place, with a clock that
// advances by a varying number of microseconds per key.
class scripted_keys : public randgen::key_source {
public:
    // wrong_at is the index of the read that returns '#' instead of the shown character; SIZE_MAX
    // means none. With constant_low_byte, each key adds 256 us, so the clock's low byte never
    // changes.
    explicit scripted_keys(std::size_t wrong_at = SIZE_MAX, bool constant_low_byte = false)
        : m_wrong_at(wrong_at), m_constant(constant_low_byte)
    {}
    void begin() override { ++m_begun; }
    void show(wchar_t c) override { m_shown.push_back(c); }
    wint_t read_key() override
    {
        const std::size_t n = m_keys++;
        // Otherwise each step is 1000 plus (n*7919 mod 997) us: 1000 for the first key, and 1940
        // for the second, since 7919 mod 997 is 940.
        m_time += m_constant ? 256 : 1000 + (n * 7919 % 997);
        // Echoes the last character shown, so every key except the one at wrong_at is typed
        // correctly.
        return n == m_wrong_at ? L'#' : static_cast<wint_t>(m_shown.back());
    }
    void end() override { ++m_ended; }
    std::uint64_t now() const { return m_time; }

    std::wstring m_shown;
    std::size_t m_keys = 0;
    int m_begun = 0;
    int m_ended = 0;

private:
    std::size_t m_wrong_at;
    bool m_constant;
    std::uint64_t m_time = 1'700'000'000'000'000;
};

}  // namespace

TEST(Biological, CollectsUntilTheEstimateIsReached)
{
    // The sixth read, index 5, returns a wrong key.
    scripted_keys keys(5);
    std::vector<unsigned char> out;
    ASSERT_TRUE(randgen::biological(out, keys, [&] { return keys.now(); }));
    EXPECT_EQ(keys.m_begun, 1);
    EXPECT_EQ(keys.m_ended, 1);
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.size() % 8, 0u);
    EXPECT_LE(out.size(), 1024u);
    for (const wchar_t c : keys.m_shown)
        EXPECT_NE(std::wstring(L"1234567890abcdefghijklmnopqrstuvwxyz").find(c), std::wstring::npos);
}

TEST(Biological, FailsAfter128UselessSamplesOrAtTheEndOfInput)
{
    // The clock's low byte never varies, so the estimate is never reached and collection stops
    // after exactly 128 keys.
    scripted_keys constant(SIZE_MAX, true);
    std::vector<unsigned char> out{1, 2, 3};
    EXPECT_FALSE(randgen::biological(out, constant, [&] { return constant.now(); }));
    EXPECT_EQ(constant.m_keys, 128u);
    EXPECT_EQ(constant.m_ended, 1);
    EXPECT_EQ(out, std::vector<unsigned char>({1, 2, 3})) << "out is changed only on success";

    struct ended : scripted_keys {
        // Reports end of input on the first read; biological must still call end once and fail.
        wint_t read_key() override { return WEOF; }
    } silent;
    EXPECT_FALSE(randgen::biological(out, silent, [&] { return silent.now(); }));
    EXPECT_EQ(silent.m_ended, 1);
}
