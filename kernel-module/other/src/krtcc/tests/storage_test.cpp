// The host-side sector core: the on-disk format the VM tests compare against.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include <openssl/evp.h>

extern "C" {
#include "host/krtcc_storage.h"
}

namespace {

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(i * 13 + 5);
    return v;
}

const std::array<uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(Storage, AesSectorTenHasItsNumberInTheIv)
{
    auto plain = pattern(512);
    auto ours = plain;
    ASSERT_EQ(krtcc_storage_encrypt(calg_aes, kKey.data(), 10, ours.data(), 1), 0);

    uint8_t iv[16] = {0x0A};
    std::vector<uint8_t> ref(512 + 16);
    int n = 0, fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_TRUE(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey.data(), iv));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_TRUE(EVP_EncryptUpdate(ctx, ref.data(), &n, plain.data(), 512));
    ASSERT_TRUE(EVP_EncryptFinal_ex(ctx, ref.data() + n, &fin));
    EVP_CIPHER_CTX_free(ctx);
    ref.resize(512);
    EXPECT_EQ(ours, ref);
}

TEST(Storage, SectorNumbersChangeTheCiphertextAsEachAlgorithmDerives)
{
    // Magma derives a key per sector and AES puts the number in the IV;
    // Kuznechik derives one key per run of 64 sectors with a zero IV, so
    // equal data in one run give equal ciphertext (the image format's own)
    const struct {
        int alg;
        uint64_t a, b;
        bool equal;
    } cases[] = {
        {calg_magma, 10, 11, false},     {calg_aes, 10, 11, false},       {calg_kuznechik, 10, 11, true},
        {calg_kuznechik, 63, 64, false}, {calg_kuznechik, 10, 74, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.alg) + ": " + std::to_string(c.a) + "/" + std::to_string(c.b));
        auto x = pattern(512), y = pattern(512);
        ASSERT_EQ(krtcc_storage_encrypt(c.alg, kKey.data(), c.a, x.data(), 1), 0);
        ASSERT_EQ(krtcc_storage_encrypt(c.alg, kKey.data(), c.b, y.data(), 1), 0);
        EXPECT_EQ(x == y, c.equal);
        EXPECT_NE(x, pattern(512));
        ASSERT_EQ(krtcc_storage_decrypt(c.alg, kKey.data(), c.a, x.data(), 1), 0);
        EXPECT_EQ(x, pattern(512));
    }
}

TEST(Storage, KuznechikSectorDecryptedUnderAnotherRunsNumberIsGarbage)
{
    // sectors 0..63 share a key, 64..127 another: decrypting sector 10 as 74 fails
    auto plain = pattern(512);
    auto enc = plain;
    ASSERT_EQ(krtcc_storage_encrypt(calg_kuznechik, kKey.data(), 10, enc.data(), 1), 0);
    auto same_run = enc, other_run = enc;
    ASSERT_EQ(krtcc_storage_decrypt(calg_kuznechik, kKey.data(), 10, same_run.data(), 1), 0);
    ASSERT_EQ(krtcc_storage_decrypt(calg_kuznechik, kKey.data(), 74, other_run.data(), 1), 0);
    EXPECT_EQ(same_run, plain);
    EXPECT_NE(other_run, plain);
}

TEST(Storage, UnknownAlgorithmsAreRefused)
{
    auto buf = pattern(512);
    EXPECT_EQ(krtcc_storage_encrypt(calg_zmh2, kKey.data(), 0, buf.data(), 1), -EINVAL);
    EXPECT_EQ(krtcc_storage_encrypt(4, kKey.data(), 0, buf.data(), 1), -EINVAL);
}

}  // namespace
