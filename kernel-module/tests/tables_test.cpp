// The committed lookup tables equal what the published constants give.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "krt_core.h"
#include "krt_tablegen.h"

TEST(Tables, KuznechikTablesRegenerate)
{
    // Regenerates every Kuznechik table from the published constants and compares it byte for byte
    // with the committed one.
    auto t = std::make_unique<krt_gen_kuznechik>();
    ASSERT_EQ(krt_gen_kuznechik_tables(t.get()), 0);
    EXPECT_EQ(memcmp(t->pi, Pi, sizeof(t->pi)), 0);
    EXPECT_EQ(memcmp(t->inv_pi, InversedPi, sizeof(t->inv_pi)), 0);
    EXPECT_EQ(memcmp(t->rc_left, roundConstantsLeft, sizeof(t->rc_left)), 0);
    EXPECT_EQ(memcmp(t->rc_right, roundConstantsRight, sizeof(t->rc_right)), 0);
    EXPECT_EQ(memcmp(t->ls_left, precomputedLSTableLeft, sizeof(t->ls_left)), 0);
    EXPECT_EQ(memcmp(t->ls_right, precomputedLSTableRight, sizeof(t->ls_right)), 0);
    EXPECT_EQ(memcmp(t->ils_left, precomputedInversedLSTableLeft, sizeof(t->ils_left)), 0);
    EXPECT_EQ(memcmp(t->ils_right, precomputedInversedLSTableRight, sizeof(t->ils_right)), 0);
    // C1 = L(1), as the published key-schedule example gives it
    uint8_t c1[16];
    // C1 is rebuilt from the first entries of the two halves: left into bytes 0 to 7, right into 8
    // to 15.
    krt_store64(c1, roundConstantsLeft[0]);
    krt_store64(c1 + 8, roundConstantsRight[0]);
    const uint8_t want[16] = {0x6e, 0xa2, 0x76, 0x72, 0x6c, 0x48, 0x7a, 0xb8,
                              0x5d, 0x27, 0xbd, 0x10, 0xdd, 0x84, 0x94, 0x01};
    EXPECT_EQ(memcmp(c1, want, 16), 0);
}

TEST(Tables, StreebogTablesRegenerate)
{
    auto t = std::make_unique<krt_gen_streebog>();
    ASSERT_EQ(krt_gen_streebog_tables(t.get()), 0);
    // Both the lookup table and the iteration constants must match the committed arrays.
    EXPECT_EQ(memcmp(t->ax, stribog_table, sizeof(t->ax)), 0);
    EXPECT_EQ(memcmp(t->c, C16, sizeof(t->c)), 0);
}

TEST(Tables, MagmaTablesRegenerate)
{
    auto t = std::make_unique<krt_gen_magma>();
    ASSERT_EQ(krt_gen_magma_tables(t.get()), 0);
    // Only the S-box is checked for Magma.
    EXPECT_EQ(memcmp(t->sbox, SBoxMagma, sizeof(t->sbox)), 0);
}
