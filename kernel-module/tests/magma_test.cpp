/*
 * Tests krt_core's Magma block cipher and Magma MAC against the standard's example vectors, then
 * whether the MAC depends on how its input is split, its length and argument errors, and the
 * wiping done by my_imit_finale. MagmaKey turns a hex key into the word form the block functions
 * take, and cbc() chains blocks by hand. mac_in_pieces runs the MAC through reset, setting s,
 * init, piecewise update and finale.
 */
#include <gtest/gtest.h>

#include "gost_oracle.h"
#include "krt_core.h"
#include "vectors.h"

using namespace krt_test;

namespace {

struct MagmaKey {
    uint32_t k[8];
    explicit MagmaKey(const char* hex)
    {
        Bytes key = from_hex(hex);
        // magma_key_words fills the eight 32-bit words from the key bytes.
        magma_key_words(k, key.data());
    }
};

Bytes cbc(const MagmaKey& key, Bytes iv, const Bytes& data, bool encrypt)
{
    Bytes out = data;
    for (size_t off = 0; off < out.size(); off += 8) {
        uint8_t* b = out.data() + off;
        // Saved before the in-place decryption overwrites the block, because it becomes the next
        // IV.
        Bytes in(b, b + 8);
        if (encrypt) {
            for (int i = 0; i < 8; i++)
                b[i] ^= iv[i];
            magma_encrypt_block(key.k, b, b);
            iv.assign(b, b + 8);
        } else {
            magma_decrypt_block(key.k, b, b);
            for (int i = 0; i < 8; i++)
                b[i] ^= iv[i];
            iv = in;
        }
    }
    return out;
}

Bytes mac_in_pieces(const Bytes& key, const Bytes& msg, size_t piece, size_t s = 8)
{
    MacCtx ctx;
    mac_reset(&ctx);
    // s, the MAC length in bytes, is set after mac_reset and before init.
    ctx.s = s;
    EXPECT_EQ(my_init_ctx_MAC(&ctx, key.data()), SUCCESS);
    // An empty message makes no update call at all.
    for (size_t off = 0; off < msg.size(); off += piece)
        EXPECT_EQ(mac_update(&ctx, msg.data() + off, std::min(piece, msg.size() - off)), SUCCESS);
    Bytes out(s);
    size_t len = s;
    EXPECT_EQ(my_imit_finale(&ctx, out.data(), &len), SUCCESS);
    EXPECT_EQ(len, s);
    return out;
}

}  // namespace

TEST(Magma, StandardBlock)
{
    MagmaKey key(MAG_KEY);
    Bytes b = from_hex(MAG_PT);
    magma_encrypt_block(key.k, b.data(), b.data());
    EXPECT_EQ(to_hex(b), MAG_CT);
    magma_decrypt_block(key.k, b.data(), b.data());
    EXPECT_EQ(to_hex(b), MAG_PT);
}

TEST(Magma, StandardEcbExample)
{
    MagmaKey key(MAG_KEY);
    Bytes d = from_hex(MAG_MSG);
    for (size_t off = 0; off < d.size(); off += 8)
        magma_encrypt_block(key.k, d.data() + off, d.data() + off);
    EXPECT_EQ(to_hex(d), MAG_ECB);
}

// Three IV blocks: blocks 1 and 4 chain from the first, 2 and 3 each from
// their own.
TEST(Magma, StandardCbcExampleAsInterleavedChains)
{
    MagmaKey key(MAG_KEY);
    Bytes msg = from_hex(MAG_MSG), want = from_hex(MAG_CBC), iv = from_hex(MAG_CBC_IV);
    const std::vector<std::vector<int>> chains = {{0, 3}, {1}, {2}};
    for (size_t c = 0; c < chains.size(); c++) {
        Bytes civ(iv.begin() + 8 * c, iv.begin() + 8 * (c + 1)), plain, expect;
        for (int i : chains[c]) {
            plain.insert(plain.end(), msg.begin() + 8 * i, msg.begin() + 8 * i + 8);
            expect.insert(expect.end(), want.begin() + 8 * i, want.begin() + 8 * i + 8);
        }
        EXPECT_EQ(to_hex(cbc(key, civ, plain, true)), to_hex(expect)) << "chain " << c + 1;
        EXPECT_EQ(to_hex(cbc(key, civ, expect, false)), to_hex(plain)) << "chain " << c + 1;
    }
}

TEST(MagmaMac, StandardExampleFullAndTruncated)
{
    Bytes key = from_hex(MAG_KEY), msg = from_hex(MAG_MSG);
    EXPECT_EQ(to_hex(mac_in_pieces(key, msg, msg.size())), MAG_MAC);
    // The truncated result is compared with the first 8 hex digits, that is, the leading 4 bytes
    // of the full MAC.
    EXPECT_EQ(to_hex(mac_in_pieces(key, msg, msg.size(), MAGMA_MAC_SIZE)), std::string(MAG_MAC).substr(0, 8));
}

TEST(MagmaMac, FeedingPatternsGiveTheSameMac)
{
    Bytes key = from_hex(MAG_KEY);
    // Lengths on both sides of the 8-byte block edge, and pieces of 1, 7 and 9 bytes that straddle
    // it, must all give the same MAC as a single update.
    for (size_t len : {0, 1, 7, 8, 9, 16, 17, 100, 512}) {
        Bytes msg(len);
        for (size_t i = 0; i < len; i++)
            msg[i] = static_cast<uint8_t>(i * 29 + 1);
        Bytes whole = mac_in_pieces(key, msg, std::max<size_t>(len, 1));
        for (size_t piece : {1, 7, 9})
            EXPECT_EQ(mac_in_pieces(key, msg, piece), whole) << len << " bytes by " << piece;
    }
}

TEST(MagmaMac, TooShortOutputIsRefusedWithTheNeededLength)
{
    MacCtx ctx;
    mac_reset(&ctx);
    Bytes key = from_hex(MAG_KEY);
    my_init_ctx_MAC(&ctx, key.data());
    uint8_t out[8];
    // ctx.s keeps mac_reset's value here; a 3-byte buffer is refused, and len is set to the 4
    // bytes needed.
    size_t len = 3;
    EXPECT_EQ(my_imit_finale(&ctx, out, &len), WRONG_LENGTH);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(my_init_ctx_MAC(nullptr, key.data()), WRONG_CONTEXT);
    EXPECT_EQ(my_init_ctx_MAC(&ctx, nullptr), WRONG_KEY);
    EXPECT_EQ(mac_update(nullptr, out, 1), WRONG_CONTEXT);
}

TEST(MagmaMac, FinaleClearsTheKeyAndSubkeys)
{
    Bytes key = from_hex(MAG_KEY), msg = from_hex(MAG_MSG);
    MacCtx ctx;
    mac_reset(&ctx);
    my_init_ctx_MAC(&ctx, key.data());
    // 13 bytes are one full 8-byte block and 5 more, so the finale has a partial last block to
    // handle.
    mac_update(&ctx, msg.data(), 13);
    uint8_t out[4];
    size_t len = 4;
    ASSERT_EQ(my_imit_finale(&ctx, out, &len), SUCCESS);
    // Value-initialised, so every compared field must be zero after the finale.
    MacCtx zero{};
    EXPECT_EQ(memcmp(ctx.key, zero.key, sizeof(ctx.key)), 0);
    EXPECT_EQ(memcmp(&ctx.Reg, &zero.Reg, sizeof(ctx.Reg)), 0);
    EXPECT_EQ(ctx.lastBlockSize, 0u);
    EXPECT_EQ(ctx.m, 0u);
    EXPECT_EQ(ctx.s, 0u);
}
