#pragma once
// A gtest program that runs inside the test VM reports to the harness's
// t_prog, which reads the last line "N passed, N failed" of its output.
#include <gtest/gtest.h>

#include <cstdio>

namespace nrvtest {

// Prints the tally of the test cases as the program's last line. A case
// that failed in its set-up or tear-down counts as failed; skipped and
// disabled cases count as neither.
class tally_listener : public testing::EmptyTestEventListener {
public:
    void OnTestProgramEnd(const testing::UnitTest& run) override
    {
        // Failures outside any case (a global environment) fail the run too.
        const int outside = run.ad_hoc_test_result().Failed() ? 1 : 0;
        std::fflush(stderr);
        std::printf("%d passed, %d failed\n", run.successful_test_count(), run.failed_test_count() + outside);
        std::fflush(stdout);
    }
};

}  // namespace nrvtest
