#pragma once

#include "bytes.h"
#include "cryptolib/interfaces.h"

namespace cryptolib {

class NistSequenceChecker final : public SequenceCheckerBase {
public:
    // Test selection bits of test(); 0 selects all of them.
    enum : unsigned {
        kFrequency = 1,
        kBlockFrequency = 2,
        kRuns = 4,
        kLongestRun = 8,
        kCumulativeSums = 16,
    };
    static constexpr double kAlpha = 0.01;

    void load(const void* data, std::size_t n) override;
    // A sequence shorter than the tests are defined for does not pass.
    bool test(unsigned mask) override;

private:
    Bytes m_data;
    bool m_loaded = false;
};

}  // namespace cryptolib
