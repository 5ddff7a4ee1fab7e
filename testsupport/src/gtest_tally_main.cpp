// main() of the gtest programs that run inside the test VM: gtest's own,
// with the tally line the harness reads.
#include "testsupport/gtest_tally.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // The listeners own what they are given.
    testing::UnitTest::GetInstance()->listeners().Append(new nrvtest::tally_listener);
    return RUN_ALL_TESTS();
}
