/*
 * Keeps a copy of a byte sequence and runs a chosen set of the frequency, block-frequency, runs,
 * longest-run and cumulative-sums tests on its bits. It passes only when every selected test gives
 * a p-value of at least kAlpha.
 */
#include "sequence_checker.h"

#include "cryptolib/exception.h"
#include "nist_tests.h"

namespace cryptolib {

void NistSequenceChecker::load(const void* data, std::size_t n)
{
    if (data == nullptr && n != 0)
        throw InvalidArgumentException("crypto library: null sequence");
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Replaces any sequence loaded before.
    m_data.assign(bytes, bytes + n);
    m_loaded = true;
}

bool NistSequenceChecker::test(unsigned mask)
{
    if (!m_loaded || m_data.empty())
        throw InvalidArgumentException("crypto library: no sequence loaded");
    // A mask of 0 selects all five tests.
    if (mask == 0)
        mask = kFrequency | kBlockFrequency | kRuns | kLongestRun | kCumulativeSums;
    const std::vector<unsigned char> bits = nist::bits_of(m_data.data(), m_data.size());
    // Too few bits is a failed test, not an exception.
    if (bits.size() < nist::kMinBits)
        return false;
    struct Test {
        unsigned bit;
        double (*p_value)(const std::vector<unsigned char>&);
    };
    static constexpr Test tests[] = {
        {kFrequency, nist::frequency},
        {kBlockFrequency, nist::block_frequency},
        {kRuns, nist::runs},
        {kLongestRun, nist::longest_run_of_ones},
        {kCumulativeSums, nist::cumulative_sums},
    };
    // Written as !(p >= kAlpha) so that a NaN p-value also fails.
    for (const Test& t : tests)
        if ((mask & t.bit) != 0 && !(t.p_value(bits) >= kAlpha))
            return false;
    return true;
}

}  // namespace cryptolib
