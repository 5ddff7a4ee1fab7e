/*
 * Checks krt_core's HMAC-Streebog and KDF_TREE code against fixed example vectors and against
 * tables made with the GOST provider, then the KDF's argument limits, then its error handling. For
 * the error tests, FailingHash is bound as the hash of an HmacContext and made to fail its n-th
 * final, so each test can show that the failure is passed up and that the output buffer is zeroed.
 */
#include <gtest/gtest.h>

#include "gost_oracle.h"
#include "krt_core.h"
#include "oracle_vectors.h"
#include "vectors.h"

using namespace krt_test;

TEST(Hmac, Rfc7836Example)
{
    Bytes key = from_hex(R7836_KEY), msg = from_hex(R7836_MSG), out(32);
    ASSERT_EQ(krt_hmac_streebog256(key.data(), key.size(), msg.data(), msg.size(), out.data()), 0);
    EXPECT_EQ(to_hex(out), R7836_HMAC256);
}

TEST(Hmac, ShortAndLongKeysMatchTheProvider)
{
    for (const auto& v : kOracleHmac) {
        Bytes key = from_hex(v.key_hex), msg = from_hex(v.msg_hex), out(32);
        ASSERT_EQ(krt_hmac_streebog256(key.data(), key.size(), msg.data(), msg.size(), out.data()), 0);
        EXPECT_EQ(to_hex(out), v.out_hex) << key.size() << "-byte key";
    }
}

TEST(Hmac, Pad32VariantMatchesTheProvider)
{
    for (const auto& v : kOraclePad32Hmac) {
        Bytes key = from_hex(v.key_hex), msg = from_hex(v.msg_hex), out(32);
        CalculateKeyHMAC(key.data(), msg.data(), msg.size(), out.data());
        EXPECT_EQ(to_hex(out), v.out_hex) << msg.size() << "-byte message";
        // the result may overwrite the key
        CalculateKeyHMAC(key.data(), msg.data(), msg.size(), key.data());
        EXPECT_EQ(to_hex(key), v.out_hex);
    }
}

TEST(KdfTree, Rfc7836Example)
{
    Bytes key = from_hex(R7836_KEY), label = from_hex(R7836_TREE_LABEL), seed = from_hex(R7836_TREE_SEED), out(64);
    ASSERT_EQ(KDF_TREE_GOSTR3411_2012_256(key.data(), label.data(), label.size(), seed.data(), seed.size(), 1, 64,
                                          out.data()),
              1);
    EXPECT_EQ(to_hex(out), R7836_TREE_OUT);
}

TEST(KdfTree, ArgumentsOutOfRange)
{
    Bytes key(32), label(4), seed(8), out(8160 + 32);
    auto kdf = [&](unsigned R, size_t L, const uint8_t* k = nullptr) {
        return KDF_TREE_GOSTR3411_2012_256(k ? k : key.data(), label.data(), 4, seed.data(), 8, R, L, out.data());
    };
    // With R = 1, L up to 8160 bytes (255 blocks of 32) is accepted and 8161 is refused, while R =
    // 2 accepts 8161; R of 0 or 5 is refused with -2 whatever L is.
    const struct {
        unsigned R;
        size_t L;
        int want;
    } cases[] = {
        {0, 32, -2}, {5, 32, -2}, {1, 8161, -2}, {1, 8160, 1}, {2, 8161, 1}, {4, 32, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kdf(c.R, c.L), c.want) << "R=" << c.R << " L=" << c.L;
    EXPECT_EQ(KDF_TREE_GOSTR3411_2012_256(nullptr, label.data(), 4, seed.data(), 8, 1, 32, out.data()), -1);
    EXPECT_EQ(KDF_TREE_GOSTR3411_2012_256(key.data(), label.data(), 4, seed.data(), 8, 1, 32, nullptr), -1);
}

namespace {

// A hash whose n-th final (counting from 1) fails: the HMAC and the KDF
// must report it and hand out nothing.
struct FailingHash {
    // The real 256-bit Streebog state that each call delegates to.
    GOST34112012Context ctx;
    // Counts down on each final; the final that brings it to zero returns -EIO, so 1 fails the
    // first final and 2 the second.
    int finals_left;
};

int fh_init(void* h)
{
    GOST34112012Init(&static_cast<FailingHash*>(h)->ctx, 256);
    return 0;
}
int fh_update(void* h, const uint8_t* d, size_t n)
{
    GOST34112012Update(&static_cast<FailingHash*>(h)->ctx, d, n);
    return 0;
}
int fh_final(void* h, uint8_t* out)
{
    auto* f = static_cast<FailingHash*>(h);
    if (--f->finals_left == 0)
        return -EIO;
    GOST34112012Final(&f->ctx, out);
    return 0;
}
const krt_hash_ops kFailing = {32, 64, fh_init, fh_update, fh_final};

}  // namespace

TEST(KdfTree, FailingHashFinalFailsTheHmacAndTheDerivation)
{
    Bytes key = from_hex(R7836_KEY);
    // A short-key HMAC makes two finals, inner then outer, so 1 and 2 fail each of them in turn;
    // either way out must be all zero, not the 0xAA fill.
    for (int which : {1, 2}) {
        FailingHash h{{}, which};
        HmacContext hmac;
        ASSERT_EQ(hmacBind(&hmac, &kFailing, &h), 0);
        ASSERT_EQ(hmacInit(&hmac, key.data(), key.size()), 0);
        Bytes out(32, 0xAA);
        EXPECT_EQ(hmacFinal(&hmac, out.data()), -EIO) << "final " << which;
        EXPECT_EQ(out, Bytes(32, 0)) << "final " << which;
    }
    // a key longer than the block is hashed first: that final can fail too
    {
        FailingHash h{{}, 1};
        HmacContext hmac;
        hmacBind(&hmac, &kFailing, &h);
        Bytes longkey(100, 1);
        EXPECT_EQ(hmacInit(&hmac, longkey.data(), longkey.size()), -EIO);
    }
    // 64 bytes of output take two HMAC blocks of two finals each; values 1 to 3 fail the first
    // block's inner and outer finals and the second block's inner one.
    for (int which : {1, 2, 3}) {
        FailingHash h{{}, which};
        HmacContext hmac;
        hmacBind(&hmac, &kFailing, &h);
        Bytes out(64, 0xAA);
        EXPECT_EQ(krt_kdf_tree_256(&hmac, key.data(), key.data(), 4, key.data(), 8, 1, 64, out.data()), -1)
            << "final " << which;
        EXPECT_EQ(out, Bytes(64, 0)) << "final " << which;
        if (which > 2)
            continue;  // one block has two finals
        // A fresh hash, because h has already run down; the sector key is one HMAC, so only finals
        // 1 and 2 exist.
        FailingHash h2{{}, which};
        hmacBind(&hmac, &kFailing, &h2);
        out.assign(32, 0xAA);
        EXPECT_EQ(krt_magma_sector_key(&hmac, key.data(), 5, out.data()), -EIO);
        EXPECT_EQ(out, Bytes(32, 0));
    }
}
