#include <cstring>

#include <gtest/gtest.h>

#include "gost_oracle.h"
#include "krt_core.h"
#include "oracle_vectors.h"

using namespace krt_test;

namespace {

Bytes tree(const Bytes& key, uint64_t sector)
{
    Bytes out(32);
    DiversKeyByTLSTREE(key.data(), sector, out.data());
    return out;
}

Bytes magma_key(const Bytes& key, uint64_t sector)
{
    Bytes out(32);
    EXPECT_EQ(krt_sector_key(KRT_SECTOR_MAGMA, key.data(), sector, out.data()), 0);
    return out;
}

}  // namespace

// Runs of 64 sectors that begin at a multiple of 64 share one key.
TEST(SectorTree, RunBoundaries)
{
    const Bytes key = from_hex(kOracleDataKey);
    const struct {
        uint64_t a, b;
        bool same;
    } cases[] = {
        {0, 63, true},
        {0, 64, false},
        {63, 64, false},
        {64, 127, true},
        {127, 128, false},
        {65535, 65536, false},
        {65536, 65536 + 63, true},
        {0xFFFFFFFFULL, 0x100000000ULL, false},
        {0x100000000ULL, 0x100000000ULL + 63, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tree(key, c.a) == tree(key, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(SectorTree, MatchesTheProviderAndWorksInPlace)
{
    const Bytes key = from_hex(kOracleDataKey);
    for (const auto& v : kOracleSectorKeys) {
        EXPECT_EQ(to_hex(tree(key, v.sector)), v.kuznechik_hex) << v.sector;
        Bytes inplace = key;
        DiversKeyByTLSTREE(inplace.data(), v.sector, inplace.data());
        EXPECT_EQ(to_hex(inplace), v.kuznechik_hex) << v.sector;
    }
}

// The cached tree gives every sector the key the plain derivation gives,
// whatever order the sectors come in, across every level's boundary and
// when the data key changes; it says "same key" exactly when the key is the
// one it gave last.
TEST(SectorTree, CacheGivesTheSameKeysAndSaysWhenOneChanges)
{
    const Bytes a = from_hex(kOracleDataKey);
    Bytes b = a;
    b[31] ^= 1;
    const struct {
        const Bytes* key;
        uint64_t sector;
    } walk[] = {
        {&a, 10},
        {&a, 11},
        {&a, 63},
        {&a, 64},
        {&a, 65},
        {&a, 64},
        {&a, 0},
        {&a, 65535},
        {&a, 65536},
        {&a, 65536 + 63},
        {&a, 0xFFFFFFFFULL},
        {&a, 0x100000000ULL},
        {&a, 0x100000000ULL + 1},
        {&b, 0x100000000ULL + 2},
        {&b, 0x100000000ULL + 3},
        {&a, 0x100000000ULL + 4},
        {&a, 3},
        {&a, 0x100000000ULL + 0x10040},
        {&a, ~0ULL},
        {&a, ~0ULL - 1},
    };
    CKeyTreeCache cache;
    memset(&cache, 0, sizeof(cache));
    Bytes last;
    for (const auto& w : walk) {
        Bytes got(32);
        const int changed = DiversKeyByTLSTREECached(&cache, w.key->data(), w.sector, got.data());
        const Bytes want = tree(*w.key, w.sector);
        EXPECT_EQ(got, want) << w.sector;
        EXPECT_EQ(changed, got != last ? 1 : 0) << w.sector;
        last = got;
    }

    // an all-zero data key on a fresh (zeroed) cache is still derived
    const Bytes zero(32, 0);
    Bytes got(32);
    memset(&cache, 0, sizeof(cache));
    EXPECT_EQ(DiversKeyByTLSTREECached(&cache, zero.data(), 5, got.data()), 1);
    EXPECT_EQ(got, tree(zero, 5));

    // in place, as the plain derivation allows
    Bytes inplace = a;
    DiversKeyByTLSTREECached(&cache, inplace.data(), 70, inplace.data());
    EXPECT_EQ(inplace, tree(a, 70));

    ReleaseKeyTreeCache(&cache);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&cache), reinterpret_cast<uint8_t*>(&cache + 1)),
              Bytes(sizeof(cache), 0));
}

TEST(MagmaSectorKey, EverySectorItsOwnKeyAndMatchesTheProvider)
{
    const Bytes key = from_hex(kOracleDataKey);
    EXPECT_NE(magma_key(key, 0), magma_key(key, 1));
    EXPECT_EQ(magma_key(key, 1), magma_key(key, 1));
    for (const auto& v : kOracleSectorKeys)
        EXPECT_EQ(to_hex(magma_key(key, v.sector)), v.magma_hex) << v.sector;
}

TEST(Sectors, CiphertextMatchesTheProviderAndDecryptsBack)
{
    const Bytes key = from_hex(kOracleDataKey), plain = from_hex(kOracleSectorPlain);
    for (const auto& v : kOracleSectors) {
        // the sector alone, and as the second of a run of two
        Bytes run = concat({plain, plain});
        ASSERT_EQ(krt_sectors_encrypt(v.alg, key.data(), v.sector - 1, run.data(), 2), 0);
        EXPECT_EQ(to_hex(run.data() + 512, 512), v.cipher_hex) << v.alg << "/" << v.sector;
        ASSERT_EQ(krt_sectors_decrypt(v.alg, key.data(), v.sector - 1, run.data(), 2), 0);
        EXPECT_EQ(run, concat({plain, plain}));
    }
    Bytes buf = plain;
    EXPECT_EQ(krt_sectors_encrypt(3, key.data(), 0, buf.data(), 1), -EINVAL);
    EXPECT_EQ(buf, plain);
}

// Decrypting under another sector's number fails to give the plaintext
// unless both lie in one run of 64 (Kuznechik) or are the same (Magma).
TEST(Sectors, WrongSectorNumberDoesNotDecrypt)
{
    const Bytes key = from_hex(kOracleDataKey), plain = from_hex(kOracleSectorPlain);
    const struct {
        int alg;
        uint64_t enc, dec;
        bool readable;
    } cases[] = {
        {KRT_SECTOR_KUZNECHIK, 10, 11, true},  {KRT_SECTOR_KUZNECHIK, 10, 64, false},
        {KRT_SECTOR_KUZNECHIK, 64, 127, true}, {KRT_SECTOR_MAGMA, 10, 11, false},
        {KRT_SECTOR_MAGMA, 10, 10, true},
    };
    for (const auto& c : cases) {
        Bytes buf = plain;
        krt_sectors_encrypt(c.alg, key.data(), c.enc, buf.data(), 1);
        EXPECT_NE(buf, plain);
        krt_sectors_decrypt(c.alg, key.data(), c.dec, buf.data(), 1);
        EXPECT_EQ(buf == plain, c.readable) << c.alg << ": " << c.enc << " -> " << c.dec;
    }
}

TEST(Sectors, SectorMacIsTheMagmaMacUnderTheSectorKey)
{
    const Bytes key = from_hex(kOracleDataKey), plain = from_hex(kOracleSectorPlain);
    Bytes skey = magma_key(key, 77), mac(4);
    ASSERT_EQ(krt_magma_mac(skey.data(), plain.data(), plain.size(), mac.data(), 4), 0);
    uint32_t v = krt_sector_mac(key.data(), 77, plain.data());
    EXPECT_EQ(to_hex(reinterpret_cast<const uint8_t*>(&v), 4), to_hex(mac));
    EXPECT_NE(krt_sector_mac(key.data(), 78, plain.data()), v);
}
