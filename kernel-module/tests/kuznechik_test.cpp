/*
 * Tests krt_core's Kuznechik cipher against the standard's example key, plaintext, round keys and
 * ECB and CBC results, then its key-size checks and the wiping on refusal, the key-context clone
 * and release, and random round trips. keyed() and the local cbc() build on Gost15InitCntx,
 * Gost15Encrypt and Gost15Decrypt. cbc() chains the blocks by hand, so the cipher is checked one
 * block at a time.
 */
#include <gtest/gtest.h>

#include "gost_oracle.h"
#include "krt_core.h"
#include "vectors.h"

using namespace krt_test;

namespace {

// A failed init is reported through EXPECT, but the context is still returned.
Gost15Context keyed(const char* key_hex)
{
    Gost15Context c{};
    Bytes key = from_hex(key_hex);
    EXPECT_EQ(Gost15InitCntx(&c, key.data(), key.size()), 0);
    return c;
}

// CBC over one chain of blocks, from the standard's definition.
Bytes cbc(const Gost15Context& c, Bytes iv, const Bytes& data, bool encrypt)
{
    // Works in place on a copy; data must be a whole number of 16-byte blocks.
    Bytes out = data;
    for (size_t off = 0; off < out.size(); off += 16) {
        uint8_t* b = out.data() + off;
        // The ciphertext block is saved before decryption overwrites it, because it becomes the
        // next IV.
        Bytes in(b, b + 16);
        if (encrypt) {
            for (int i = 0; i < 16; i++)
                b[i] ^= iv[i];
            Gost15Encrypt(&c, b);
            iv.assign(b, b + 16);
        } else {
            Gost15Decrypt(&c, b);
            for (int i = 0; i < 16; i++)
                b[i] ^= iv[i];
            iv = in;
        }
    }
    return out;
}

Bytes blocks(const Bytes& all, std::initializer_list<int> which)
{
    Bytes out;
    for (int i : which)
        out.insert(out.end(), all.begin() + 16 * i, all.begin() + 16 * (i + 1));
    return out;
}

}  // namespace

TEST(Kuznechik, StandardBlockAndRoundKeys)
{
    Gost15Context c = keyed(KUZ_KEY);
    for (int i = 0; i < 10; i++) {
        uint8_t rk[16];
        // Each round key is held as two 64-bit words; krt_store64 turns them into the 16 bytes
        // compared with kKuzRoundKeys.
        krt_store64(rk, c.RoundKeysEncrypt[i][0]);
        krt_store64(rk + 8, c.RoundKeysEncrypt[i][1]);
        EXPECT_EQ(to_hex(rk, 16), kKuzRoundKeys[i]) << "round key K" << i + 1;
    }
    Bytes block = from_hex(KUZ_PT);
    c.BaseContext.Encrypt(&c, block.data());
    EXPECT_EQ(to_hex(block), KUZ_CT);
    c.BaseContext.Decrypt(&c, block.data());
    EXPECT_EQ(to_hex(block), KUZ_PT);
}

TEST(Kuznechik, StandardEcbExample)
{
    Gost15Context c = keyed(KUZ_KEY);
    Bytes data = from_hex(KUZ_MSG);
    for (size_t off = 0; off < data.size(); off += 16)
        Gost15Encrypt(&c, data.data() + off);
    EXPECT_EQ(to_hex(data), KUZ_ECB);
}

// The standard's IV register holds two blocks: blocks 1 and 3 chain from its
// first half, 2 and 4 from its second.
TEST(Kuznechik, StandardCbcExampleAsInterleavedChains)
{
    Gost15Context c = keyed(KUZ_KEY);
    Bytes msg = from_hex(KUZ_MSG), want = from_hex(KUZ_CBC), iv = from_hex(KUZ_CBC_IV);
    // Chain 0 takes blocks 0 and 2 with IV bytes 0..15; chain 1 takes blocks 1 and 3 with bytes
    // 16..31.
    for (int chain = 0; chain < 2; chain++) {
        Bytes civ(iv.begin() + 16 * chain, iv.begin() + 16 * (chain + 1));
        Bytes plain = blocks(msg, {chain, chain + 2});
        Bytes expect = blocks(want, {chain, chain + 2});
        EXPECT_EQ(to_hex(cbc(c, civ, plain, true)), to_hex(expect)) << "chain " << chain + 1;
        EXPECT_EQ(to_hex(cbc(c, civ, expect, false)), to_hex(plain)) << "chain " << chain + 1;
    }
}

TEST(Kuznechik, RefusesOtherKeySizesAndLeavesNoRoundKeys)
{
    Gost15Context c = keyed(KUZ_KEY);
    uint8_t key[64] = {};
    for (size_t size : {0, 16, 31, 33, 64}) {
        // Re-keyed before each size, so the refusal is seen to wipe round keys that were set, not
        // ones that were already zero.
        c = keyed(KUZ_KEY);
        EXPECT_EQ(Gost15InitCntx(&c, key, size), -EINVAL) << size;
        EXPECT_EQ(c.BaseContext.Encrypt, nullptr);
        for (auto& rk : c.RoundKeysEncrypt)
            EXPECT_EQ(rk[0] | rk[1], 0u);
    }
    EXPECT_EQ(Gost15InitCntx(&c, nullptr, 32), -EINVAL);
    EXPECT_EQ(Gost15InitCntx(nullptr, key, 32), -EINVAL);
}

TEST(Kuznechik, KeyContextReplacesKeyAndClones)
{
    CBaseSecretKeyCtx ctx{};
    Bytes k1 = from_hex(KUZ_KEY), k2(32, 0x5a);
    ASSERT_EQ(InitCBaseSecretKeyCtx(k2.data(), &ctx), 0);
    ASSERT_EQ(InitCBaseSecretKeyCtx(k1.data(), &ctx), 0);
    Gost15Context copy{};
    ASSERT_EQ(ctx.cntxtGOST15Alg.BaseContext.Clone(&ctx.cntxtGOST15Alg, &copy), 0);
    // The clone is taken before the release; the copy must still encrypt correctly, and the
    // release must null the original's Encrypt pointer.
    ReleaseCBaseSecretKeyCtx(&ctx);
    Bytes block = from_hex(KUZ_PT);
    copy.BaseContext.Encrypt(&copy, block.data());
    EXPECT_EQ(to_hex(block), KUZ_CT);
    EXPECT_EQ(ctx.cntxtGOST15Alg.BaseContext.Encrypt, nullptr);
}

TEST(Kuznechik, RandomBlocksRoundTrip)
{
    Bytes key(32), block(16);
    for (int n = 0; n < 200; n++) {
        // rand() is never seeded, so each run draws the same keys and blocks.
        for (auto& b : key)
            b = static_cast<uint8_t>(rand());
        for (auto& b : block)
            b = static_cast<uint8_t>(rand());
        Gost15Context c{};
        ASSERT_EQ(Gost15InitCntx(&c, key.data(), 32), 0);
        Bytes x = block;
        Gost15Encrypt(&c, x.data());
        EXPECT_NE(x, block);
        Gost15Decrypt(&c, x.data());
        EXPECT_EQ(x, block);
    }
}
