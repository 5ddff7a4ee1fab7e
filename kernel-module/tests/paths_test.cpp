// The multi-block routines (CBC over many blocks, several decryption chains
// in flight, one key per run of 64 sectors) against the plain ones they
// replace: one block at a time through the single-block calls, one key
// derivation per sector.  The single-block calls are pinned by the published
// vectors; these tests pin the rest to them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "gost_oracle.h"
#include "krt_core.h"
#include "oracle_vectors.h"

using namespace krt_test;

namespace {

Bytes random_bytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// The cipher under test behind one interface: its block size, the plain
// single-block CBC and the multi-block routines.
struct cipher {
    const char* name;
    size_t block;
    void (*key)(const Bytes& key, void* ctx);
    void (*encrypt_block)(const void* ctx, uint8_t* b);
    void (*decrypt_block)(const void* ctx, uint8_t* b);
    void (*cbc)(const void* ctx, uint8_t* iv, uint8_t* dst, const uint8_t* src, size_t len, bool encrypt);
};

union any_key {
    Gost15Context kuz;
    uint32_t magma[8];
};

const cipher kCiphers[] = {
    {"Kuznechik", 16, [](const Bytes& k, void* c) { Gost15InitCntx(static_cast<Gost15Context*>(c), k.data(), 32); },
     [](const void* c, uint8_t* b) { Gost15Encrypt(static_cast<const Gost15Context*>(c), b); },
     [](const void* c, uint8_t* b) { Gost15Decrypt(static_cast<const Gost15Context*>(c), b); },
     [](const void* c, uint8_t* iv, uint8_t* dst, const uint8_t* src, size_t len, bool encrypt) {
         if (encrypt)
             Gost15CbcEncrypt(static_cast<const Gost15Context*>(c), iv, dst, src, len);
         else
             Gost15CbcDecrypt(static_cast<const Gost15Context*>(c), iv, dst, src, len);
     }},
    {"Magma", 8, [](const Bytes& k, void* c) { magma_key_words(static_cast<uint32_t*>(c), k.data()); },
     [](const void* c, uint8_t* b) { magma_encrypt_block(static_cast<const uint32_t*>(c), b, b); },
     [](const void* c, uint8_t* b) { magma_decrypt_block(static_cast<const uint32_t*>(c), b, b); },
     [](const void* c, uint8_t* iv, uint8_t* dst, const uint8_t* src, size_t len, bool encrypt) {
         if (encrypt)
             magma_cbc_encrypt(static_cast<const uint32_t*>(c), iv, dst, src, len);
         else
             magma_cbc_decrypt(static_cast<const uint32_t*>(c), iv, dst, src, len);
     }},
};

// CBC from its definition, one block at a time; iv is left as the chain's
// last ciphertext block, as the routines leave it.
Bytes plain_cbc(const cipher& c, const void* ctx, Bytes& iv, const Bytes& data, bool encrypt)
{
    Bytes out = data;
    for (size_t off = 0; off + c.block <= out.size(); off += c.block) {
        uint8_t* b = out.data() + off;
        Bytes in(b, b + c.block);
        if (encrypt) {
            for (size_t i = 0; i < c.block; i++)
                b[i] ^= iv[i];
            c.encrypt_block(ctx, b);
            iv.assign(b, b + c.block);
        } else {
            c.decrypt_block(ctx, b);
            for (size_t i = 0; i < c.block; i++)
                b[i] ^= iv[i];
            iv = in;
        }
    }
    return out;
}

std::vector<Bytes> test_keys(std::mt19937& rng)
{
    return {from_hex(kOracleDataKey), Bytes(32, 0), Bytes(32, 0xff), random_bytes(rng, 32)};
}

}  // namespace

// Lengths around the four-block groups of decryption and its tail, and a
// tail shorter than a block, which the routines leave alone; in place and
// from another buffer at an odd address; whole and cut into pieces that
// carry the chain in iv.
TEST(CbcPaths, SameBytesAsOneBlockAtATime)
{
    std::mt19937 rng(7801);
    const size_t blocks[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 33, 64, 257};
    for (const cipher& c : kCiphers) {
        for (const Bytes& key : test_keys(rng)) {
            any_key ctx;
            c.key(key, &ctx);
            for (size_t n : blocks) {
                for (size_t tail : {size_t{0}, c.block - 1}) {
                    const Bytes data = random_bytes(rng, n * c.block + tail), iv0 = random_bytes(rng, c.block);
                    for (bool encrypt : {true, false}) {
                        SCOPED_TRACE(testing::Message()
                                     << c.name << (encrypt ? " enc " : " dec ") << n << " blocks + " << tail);
                        Bytes want_iv = iv0;
                        const Bytes want = plain_cbc(c, &ctx, want_iv, data, encrypt);

                        Bytes inplace = data, iv = iv0;
                        c.cbc(&ctx, iv.data(), inplace.data(), inplace.data(), inplace.size(), encrypt);
                        EXPECT_EQ(inplace, want);
                        EXPECT_EQ(iv, want_iv);

                        Bytes src(data.size() + 3), dst(data.size() + 5, 0xee);
                        if (!data.empty())
                            memcpy(src.data() + 3, data.data(), data.size());
                        iv = iv0;
                        c.cbc(&ctx, iv.data(), dst.data() + 1, src.data() + 3, data.size(), encrypt);
                        EXPECT_EQ(Bytes(dst.begin() + 1, dst.begin() + 1 + static_cast<long>(n * c.block)),
                                  Bytes(want.begin(), want.begin() + static_cast<long>(n * c.block)));
                        EXPECT_EQ(Bytes(src.begin() + 3, src.end()), data) << "the source changed";
                        EXPECT_EQ(Bytes(dst.begin() + 1 + static_cast<long>(n * c.block), dst.end()),
                                  Bytes(tail + 4, 0xee))
                            << "written past the whole blocks";

                        Bytes pieces = data;
                        iv = iv0;
                        for (size_t off = 0, k = 0; off < n * c.block; k++) {
                            size_t len = std::min<size_t>((k % 5 + 1) * c.block, n * c.block - off);
                            c.cbc(&ctx, iv.data(), pieces.data() + off, pieces.data() + off, len, encrypt);
                            off += len;
                        }
                        EXPECT_EQ(pieces, want);
                        EXPECT_EQ(iv, want_iv);
                    }
                }
            }
        }
    }
}

namespace {

// One sector key derivation per sector and one CBC chain from a zero IV per
// sector, one block at a time.
Bytes plain_sectors(int alg, const Bytes& data_key, uint64_t first, const Bytes& data, bool encrypt)
{
    const cipher& c = kCiphers[alg == KRT_SECTOR_KUZNECHIK ? 0 : 1];
    Bytes out;
    for (size_t i = 0; i < data.size() / KRT_SECTOR_SIZE; i++) {
        Bytes key(32), iv(c.block, 0);
        if (alg == KRT_SECTOR_KUZNECHIK)
            DiversKeyByTLSTREE(data_key.data(), first + i, key.data());
        else
            EXPECT_EQ(krt_sector_key(alg, data_key.data(), first + i, key.data()), 0);
        any_key ctx;
        c.key(key, &ctx);
        const auto from = data.begin() + static_cast<long>(i * KRT_SECTOR_SIZE);
        Bytes sector = plain_cbc(c, &ctx, iv, Bytes(from, from + KRT_SECTOR_SIZE), encrypt);
        out.insert(out.end(), sector.begin(), sector.end());
    }
    return out;
}

}  // namespace

// Starts inside a run and on its first sector, spans that end on, before
// and after a run boundary (runs of 64), across the tree's upper levels
// (2^16 and 2^32 sectors), up to the last sector number and past it.
TEST(SectorPaths, SameBytesAsOneKeyPerSector)
{
    std::mt19937 rng(8891);
    const struct {
        uint64_t first;
        size_t count;
    } spans[] = {
        {0, 1},
        {5, 1},
        {0, 64},
        {0, 65},
        {63, 1},
        {63, 2},
        {60, 70},
        {1, 200},
        {128, 63},
        {65536 - 3, 7},
        {0xFFFFFFFFULL - 66, 135},
        {~0ULL - 64, 65},
        {~0ULL - 1, 3},
    };
    const Bytes key = from_hex(kOracleDataKey);
    for (int alg : {KRT_SECTOR_KUZNECHIK, KRT_SECTOR_MAGMA}) {
        for (const auto& s : spans) {
            const Bytes data = random_bytes(rng, s.count * KRT_SECTOR_SIZE);
            SCOPED_TRACE(testing::Message() << "alg " << alg << ", " << s.count << " sectors from " << s.first);
            Bytes buf = data;
            ASSERT_EQ(krt_sectors_encrypt(alg, key.data(), s.first, buf.data(), s.count), 0);
            EXPECT_EQ(buf, plain_sectors(alg, key, s.first, data, true));
            ASSERT_EQ(krt_sectors_decrypt(alg, key.data(), s.first, buf.data(), s.count), 0);
            EXPECT_EQ(buf, data);

            // decryption on its own, of text that was never encrypted here
            buf = data;
            ASSERT_EQ(krt_sectors_decrypt(alg, key.data(), s.first, buf.data(), s.count), 0);
            EXPECT_EQ(buf, plain_sectors(alg, key, s.first, data, false));
        }
    }
}
