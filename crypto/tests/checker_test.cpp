/*
 * Checks the NIST statistical tests in cryptolib::nist against the standard's worked examples, and
 * the incomplete gamma function against closed forms. It then runs RandomChecker over recorded
 * 32-byte digests and degenerate patterns to confirm its pass or fail verdict, and finally checks
 * its error codes. RandomChecker needs initialize to succeed before check gives a verdict. check
 * reports a rejection through its return value and a problem through the error code.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "crypto/random_checker.h"
#include "nist_tests.h"
#include "test_support.h"

namespace crypto_test {
namespace {

// Turns a text of '0' and '1' into one byte per bit, each 0 or 1; any character other than '1'
// becomes 0, so "1a1" gives {1, 0, 1}. The text must end in a NUL.
std::vector<unsigned char> bit_string(const char* text)
{
    std::vector<unsigned char> bits;
    for (; *text != '\0'; ++text)
        bits.push_back(*text == '1' ? 1 : 0);
    return bits;
}

// The worked examples of NIST SP 800-22 rev. 1a.
constexpr char kExample100[] =
    "1100100100001111110110101010001000100001011010001100001000110100110001001100011001100010100010111000";
constexpr char kExample128[] =
    "11001100000101010110110001001100111000000000001001001101010100010001001111010110100000001101011111001100"
    "111001101101100010110010";

TEST(NistTests, MatchThePublishedExamples)
{
    using namespace cryptolib::nist;
    const auto e100 = bit_string(kExample100);
    EXPECT_NEAR(frequency(e100), 0.109599, 1e-6);
    // A block length of 10 splits the 100 bits into ten blocks.
    EXPECT_NEAR(block_frequency(e100, 10), 0.706438, 1e-6);
    EXPECT_NEAR(runs(e100), 0.500798, 1e-6);
    // Cumulative sums gives the smaller of its forward (0.219194) and backward (0.114866) values.
    EXPECT_NEAR(cumulative_sums(e100), 0.114866, 1e-6);
    // The published figure was computed from the class probabilities rounded to four places.
    EXPECT_NEAR(longest_run_of_ones(bit_string(kExample128)), 0.180609, 2e-5);
}

TEST(NistTests, IncompleteGammaMatchesKnownValues)
{
    using cryptolib::nist::igamc;
    // Q(1, x) = exp(-x); Q(0.5, x) = erfc(sqrt(x)).
    for (double x : {0.1, 1.0, 2.5, 7.0, 30.0}) {
        // Q is the regularised upper incomplete gamma; at a = 1 it reduces to exp(-x), so x = 1.0
        // gives about 0.367879.
        EXPECT_NEAR(igamc(1.0, x), std::exp(-x), 1e-12);
        EXPECT_NEAR(igamc(0.5, x), std::erfc(std::sqrt(x)), 1e-12);
    }
    // At x = 0 the upper tail is the whole integral, so Q is exactly 1 for any positive a.
    EXPECT_DOUBLE_EQ(igamc(4.0, 0.0), 1.0);
}

// One recorded case: name becomes the test-name suffix through the naming lambda below, hex is
// decoded by from_hex, and passes is the expected verdict.
struct DigestCase {
    const char* name;
    const char* hex;
    bool passes;
};

class RandomCheckerDigest : public FactoryTest, public ::testing::WithParamInterface<DigestCase> {};

// Digests recorded with an independent implementation of the five tests:
// the passing ones have every P-value above 0.05; each failing one misses 0.01
// in one test only.
TEST_P(RandomCheckerDigest, GivesTheRecordedVerdict)
{
    RandomChecker checker;
    std::error_code ec;
    ASSERT_TRUE(checker.initialize(factory(), ec));
    // A rejected sequence still leaves ec clear, the too_short case included, so false here is a
    // verdict, not an error.
    EXPECT_EQ(checker.check(from_hex(GetParam().hex), ec), GetParam().passes);
    EXPECT_FALSE(ec);
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, RandomCheckerDigest,
    ::testing::Values(
        DigestCase{"pass1", "4e71cc36b4400a5e3d20f2e6975b783f2dc90cc1e256d0487ca6f60c2cb11d70", true},
        DigestCase{"pass2", "aaabe2ad02f42a39f0fcb75f838e9b9f5f6505b44f8a044d7c74186afae0a8bf", true},
        DigestCase{"pass3", "70071d1d17d1b60573adbdc9c7953e9442b579c6283e811a969a716b7d4c360e", true},
        DigestCase{"pass4", "5b2699aad5ba47cc92b1bbaf32620f1421bfce3af287c69351c59bbb477d2bda", true},
        DigestCase{"pass5", "dfcaf4c82a3323079ab1c7eb0ab04be35c3f52846d6b5c8fb514900709a10117", true},
        DigestCase{"pass6", "e6467a2c13eec9486b25ea257b700700cdeaa133b66f2107e7bf28d6c84bffc9", true},
        DigestCase{"longest_run", "933e2f5af8257a26f594fcf1f32ad36303673baf5ff40c58f93e419463db9231", false},
        DigestCase{"runs", "fa6afc9409ad3e3c56b455156a9c58dc22aa9038cd52c5d9525dd34b7b631c54", false},
        DigestCase{"all_zero", "0000000000000000000000000000000000000000000000000000000000000000", false},
        DigestCase{"all_one", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
        DigestCase{"alternating_55", "5555555555555555555555555555555555555555555555555555555555555555", false},
        DigestCase{"nibbles_0f", "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", false},
        DigestCase{"bytes_00ff", "00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff", false},
        // Shorter than the 128 bits the tests need: not shown to be random.
        DigestCase{"too_short", "4e71cc36b4400a5e3d20f2e6975b78", false}),
    [](const ::testing::TestParamInfo<DigestCase>& info) { return info.param.name; });

// The steps share one checker, so their order matters: check before any initialize, then a failing
// initialize with a default-constructed factory, then a successful one before the empty input.
TEST(RandomCheckerErrors, ReportTheirCodes)
{
    std::error_code ec;
    RandomChecker checker;
    EXPECT_FALSE(checker.check(from_hex("4e71cc36b4400a5e3d20f2e6975b783f"), ec));
    EXPECT_EQ(ec, code(crypto_error::not_initialized));

    // Cleared so that each expectation sees only the code of the step just before it.
    ec.clear();
    EXPECT_FALSE(checker.initialize(crypto_factory(), ec));
    EXPECT_EQ(ec, code(crypto_error::factory_not_initialized));

    ec.clear();
    ASSERT_TRUE(checker.initialize(util::get_init_vector(), ec));
    // Empty input reports an error code, where too-short input above only gets a false verdict.
    EXPECT_FALSE(checker.check(Bytes(), ec));
    EXPECT_EQ(ec, code(crypto_error::sequence_empty));
}

}  // namespace
}  // namespace crypto_test
