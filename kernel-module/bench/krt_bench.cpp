// Prints, in one run, the throughput of our Kuznechik-CBC, Magma-CBC and
// Streebog-256 beside the GOST provider's on the same data, and the cost of
// one sector-key derivation (and of one whole 512-byte sector).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "krt_core.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds per call of fn, run for about `budget` seconds.
double time_per_call(const std::function<void()>& fn, double budget = 0.5)
{
    fn();
    long n = 0;
    auto start = Clock::now();
    double elapsed;
    do {
        fn();
        n++;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < budget);
    return elapsed / static_cast<double>(n);
}

void cbc_kuznechik(const Gost15Context& c, uint8_t* buf, size_t len)
{
    uint8_t iv[16] = {};
    for (size_t off = 0; off < len; off += 16) {
        for (int i = 0; i < 16; i++)
            buf[off + i] ^= iv[i];
        Gost15Encrypt(&c, buf + off);
        memcpy(iv, buf + off, 16);
    }
}

void cbc_magma(const uint32_t k[8], uint8_t* buf, size_t len)
{
    uint8_t iv[8] = {};
    for (size_t off = 0; off < len; off += 8) {
        for (int i = 0; i < 8; i++)
            buf[off + i] ^= iv[i];
        magma_encrypt_block(k, buf + off, buf + off);
        memcpy(iv, buf + off, 8);
    }
}

std::function<void()> provider_cipher(const char* name, const uint8_t* key, std::vector<uint8_t>& buf)
{
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!c)
        return nullptr;
    return [c, key, &buf] {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        uint8_t iv[16] = {};
        int n = 0;
        EVP_EncryptInit_ex2(ctx, c, key, iv, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
        EVP_CIPHER_CTX_free(ctx);
    };
}

void row(const char* what, double ours, double theirs, size_t bytes)
{
    double mo = static_cast<double>(bytes) / ours / 1e6;
    if (theirs > 0) {
        double mt = static_cast<double>(bytes) / theirs / 1e6;
        std::printf("%-16s %10.1f MB/s %12.1f MB/s %8.2f\n", what, mo, mt, mo / mt);
    } else {
        std::printf("%-16s %10.1f MB/s %12s %8s\n", what, mo, "n/a", "-");
    }
}

}  // namespace

int main()
{
    const size_t size = 1 << 20;
    std::vector<uint8_t> buf(size, 0x5a);
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<uint8_t>(i * 7 + 3);

    bool have_provider = OSSL_PROVIDER_load(nullptr, "gostprov") && OSSL_PROVIDER_load(nullptr, "default");
    std::printf("GOST core vs the GOST provider of libengine-gost-openssl, %zu KiB per call%s\n", size / 1024,
                have_provider ? "" : " (provider not installed)");
    std::printf("%-16s %15s %17s %8s\n", "", "ours", "provider", "ratio");

    Gost15Context kc{};
    Gost15InitCntx(&kc, key, 32);
    double ours = time_per_call([&] { cbc_kuznechik(kc, buf.data(), size); });
    auto theirs_fn = have_provider ? provider_cipher("kuznyechik-cbc", key, buf) : nullptr;
    row("Kuznechik-CBC", ours, theirs_fn ? time_per_call(theirs_fn) : 0, size);

    uint32_t mk[8];
    magma_key_words(mk, key);
    ours = time_per_call([&] { cbc_magma(mk, buf.data(), size); });
    theirs_fn = have_provider ? provider_cipher("magma-cbc", key, buf) : nullptr;
    row("Magma-CBC", ours, theirs_fn ? time_per_call(theirs_fn) : 0, size);

    uint8_t digest[32];
    ours = time_per_call([&] {
        GOST34112012Context h;
        GOST34112012Init(&h, 256);
        GOST34112012Update(&h, buf.data(), size);
        GOST34112012Final(&h, digest);
    });
    double theirs = 0;
    if (EVP_MD* md = have_provider ? EVP_MD_fetch(nullptr, "md_gost12_256", nullptr) : nullptr) {
        theirs = time_per_call([&] {
            unsigned int n;
            EVP_Digest(buf.data(), size, digest, &n, md, nullptr);
        });
        EVP_MD_free(md);
    }
    row("Streebog-256", ours, theirs, size);

    std::printf("\nper sector (512 bytes)\n");
    uint64_t sector = 1000;
    uint8_t sk[32];
    double t = time_per_call([&] { DiversKeyByTLSTREE(key, sector++, sk); });
    std::printf("%-40s %8.2f us\n", "Kuznechik sector key (3 HMACs)", t * 1e6);
    t = time_per_call([&] { krt_sector_key(KRT_SECTOR_MAGMA, key, sector++, sk); });
    std::printf("%-40s %8.2f us\n", "Magma sector key (KDF_TREE, 1 HMAC)", t * 1e6);
    t = time_per_call([&] { Gost15InitCntx(&kc, sk, 32); });
    std::printf("%-40s %8.2f us\n", "Kuznechik key schedule", t * 1e6);
    for (int alg : {KRT_SECTOR_KUZNECHIK, KRT_SECTOR_MAGMA}) {
        t = time_per_call([&] { krt_sectors_encrypt(alg, key, sector++, buf.data(), 1); });
        std::printf("%-40s %8.2f us  (%.1f MB/s)\n",
                    alg == KRT_SECTOR_KUZNECHIK ? "Kuznechik sector, key and CBC" : "Magma sector, key and CBC",
                    t * 1e6, 512 / t / 1e6);
    }
    return 0;
}
