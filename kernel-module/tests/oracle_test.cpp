// krt_core against the committed table of the GOST provider's values, and on
// random inputs against the provider itself where it is installed.
#include <gtest/gtest.h>

#include <random>

#include "gost_oracle.h"
#include "krt_core.h"
#include "oracle_vectors.h"
#include "vectors.h"

using namespace krt_test;

// Each row holds a key, an odd-length message and the provider's 8-byte MAC; the full tag is
// checked first, then a 4-byte request into the same buffer.
TEST(OracleTable, MagmaMacOfOddLengths)
{
    for (const auto& v : kOracleMagmaMac) {
        Bytes key = from_hex(v.key_hex), msg = from_hex(v.msg_hex), mac(8);
        ASSERT_EQ(krt_magma_mac(key.data(), msg.data(), msg.size(), mac.data(), 8), 0);
        EXPECT_EQ(to_hex(mac), v.out_hex) << msg.size() << " bytes";
        // "krt_mac" gives the first four
        ASSERT_EQ(krt_magma_mac(key.data(), msg.data(), msg.size(), mac.data(), 4), 0);
        // Four bytes are eight hex characters, so the short tag must equal the first eight
        // characters of the full one.
        EXPECT_EQ(to_hex(mac.data(), 4), std::string(v.out_hex).substr(0, 8));
    }
}

class LiveOracle : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty result skips every test of the fixture, so the test bodies use m_oracle without
        // checking it.
        m_oracle = GostOracle::load();
        if (!m_oracle)
            GTEST_SKIP() << "the GOST provider of libengine-gost-openssl is not installed";
    }
    Bytes random(size_t n)
    {
        Bytes b(n);
        // Each byte is the low eight bits of one generator output.
        for (auto& x : b)
            x = static_cast<uint8_t>(m_rng());
        return b;
    }
    std::optional<GostOracle> m_oracle;
    // A fixed seed gives every run the same inputs, so a failure can be repeated.
    std::mt19937 m_rng{20261212};
};

TEST_F(LiveOracle, PublishedVectorsHoldForTheProviderToo)
{
    // Checks the provider itself against published vectors, so a mismatch in the random tests
    // points at krt_core rather than the reference.
    EXPECT_EQ(to_hex(m_oracle->encrypt("kuznyechik-ecb", from_hex(KUZ_KEY), {}, from_hex(KUZ_MSG))), KUZ_ECB);
    EXPECT_EQ(to_hex(m_oracle->magma_mac(from_hex(MAG_KEY), from_hex(MAG_MSG))), MAG_MAC);
}

TEST_F(LiveOracle, RandomCiphersHashesAndMacs)
{
    for (int n = 0; n < 40; n++) {
        Bytes key = random(32);
        // Lengths run from 0 to 699, so the empty message and several 64-byte Streebog blocks are
        // covered.
        size_t len = m_rng() % 700;
        Bytes msg = random(len);

        // One to eight whole 16-byte blocks; ecb starts as a copy and is encrypted in place, block
        // by block.
        Bytes blocks = random(16 * (1 + m_rng() % 8)), ecb = blocks;
        Gost15Context c{};
        Gost15InitCntx(&c, key.data(), 32);
        for (size_t off = 0; off < ecb.size(); off += 16)
            Gost15Encrypt(&c, ecb.data() + off);
        EXPECT_EQ(ecb, m_oracle->encrypt("kuznyechik-ecb", key, {}, blocks));

        for (unsigned bits : {256u, 512u}) {
            GOST34112012Context h;
            Bytes d(bits / 8);
            GOST34112012Init(&h, bits);
            GOST34112012Update(&h, msg.data(), msg.size());
            GOST34112012Final(&h, d.data());
            EXPECT_EQ(d, m_oracle->streebog(static_cast<int>(bits), msg)) << len << " bytes";
        }

        // Key lengths of 0 to 129 bytes fall shorter than, equal to and longer than Streebog's
        // 64-byte block.
        Bytes hkey = random(m_rng() % 130), hmac(32);
        ASSERT_EQ(krt_hmac_streebog256(hkey.data(), hkey.size(), msg.data(), msg.size(), hmac.data()), 0);
        EXPECT_EQ(hmac, m_oracle->hmac_streebog256(hkey, msg)) << hkey.size() << "-byte key";

        Bytes mac(8);
        ASSERT_EQ(krt_magma_mac(key.data(), msg.data(), msg.size(), mac.data(), 8), 0);
        EXPECT_EQ(mac, m_oracle->magma_mac(key, msg)) << len << " bytes";
    }
}

TEST_F(LiveOracle, RandomSectors)
{
    for (int n = 0; n < 20; n++) {
        Bytes key = random(32), plain = random(512);
        // Two 32-bit draws make a 64-bit number, and a shift of 0 to 63 bits spreads the results
        // over every magnitude: a shift of 60 leaves a value below 16.
        uint64_t sector = (static_cast<uint64_t>(m_rng()) << 32 | m_rng()) >> (m_rng() % 64);
        for (int alg : {KRT_SECTOR_MAGMA, KRT_SECTOR_KUZNECHIK}) {
            Bytes buf = plain;
            // A count of 1 encrypts exactly one 512-byte sector in place.
            ASSERT_EQ(krt_sectors_encrypt(alg, key.data(), sector, buf.data(), 1), 0);
            EXPECT_EQ(buf, m_oracle->sector_ciphertext(alg, key, sector, plain)) << alg << "/" << sector;
        }
    }
}
