// Prints, in one run, the throughput of our Kuznechik-CBC, Magma-CBC and
// Streebog-256 beside the GOST provider's on the same data at 4 KiB and
// 1 MiB per call, and the cost of one sector key and of whole sectors.
//
// Both sides do the same work per call: the key is scheduled once, each call
// starts a fresh chain (IV zero) or a fresh hash over the whole buffer.  The
// two sides take turns, several short rounds; each speed is the median of its
// rounds and the ratio the median of the rounds' ratios.
#include <algorithm>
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
using Fn = std::function<void()>;

constexpr int kRounds = 11;

// Seconds per call of fn, run for about `budget` seconds.
double time_per_call(const Fn& fn, double budget)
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

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct timing {
    double ours;    // seconds per call
    double theirs;  // seconds per call, 0 without an anchor
    double ratio;   // how many times faster ours is
};

// Ours and theirs in short turns.  The ratio is the median of each turn's
// ratio, so that a move to a busier processor between turns (this host is
// shared) shifts both sides of a turn alike rather than one of them.
timing measure(const Fn& ours, const Fn& theirs, double budget = 0.05)
{
    std::vector<double> a, b, r;
    for (int i = 0; i < kRounds; i++) {
        a.push_back(time_per_call(ours, budget));
        if (theirs) {
            b.push_back(time_per_call(theirs, budget));
            r.push_back(b.back() / a.back());
        }
    }
    if (!theirs)
        return {median(a), 0, 0};
    return {median(a), median(b), median(r)};
}

// One chain from a zero IV over the whole buffer, in place, as the
// provider's side does.
void cbc_kuznechik(const Gost15Context& c, uint8_t* buf, size_t len, bool encrypt)
{
    uint8_t iv[16] = {};
    if (encrypt)
        Gost15CbcEncrypt(&c, iv, buf, buf, len);
    else
        Gost15CbcDecrypt(&c, iv, buf, buf, len);
}

void cbc_magma(const uint32_t k[8], uint8_t* buf, size_t len, bool encrypt)
{
    uint8_t iv[8] = {};
    if (encrypt)
        magma_cbc_encrypt(k, iv, buf, buf, len);
    else
        magma_cbc_decrypt(k, iv, buf, buf, len);
}

// The provider's cipher keyed once; each call restarts the chain with a zero
// IV, as ours does.
class provider_cipher {
public:
    provider_cipher(const char* name, const uint8_t* key, bool encrypt) : m_encrypt(encrypt)
    {
        m_cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        m_ctx = EVP_CIPHER_CTX_new();
        if (!m_cipher || !m_ctx || !EVP_CipherInit_ex2(m_ctx, m_cipher, key, m_iv, encrypt ? 1 : 0, nullptr) ||
            !EVP_CIPHER_CTX_set_padding(m_ctx, 0)) {
            EVP_CIPHER_CTX_free(m_ctx);
            m_ctx = nullptr;
        }
    }
    ~provider_cipher()
    {
        EVP_CIPHER_CTX_free(m_ctx);
        EVP_CIPHER_free(m_cipher);
    }
    provider_cipher(const provider_cipher&) = delete;
    provider_cipher& operator=(const provider_cipher&) = delete;

    Fn over(std::vector<uint8_t>& buf)
    {
        if (!m_ctx)
            return nullptr;
        return [this, &buf] {
            int n = 0;
            EVP_CipherInit_ex2(m_ctx, nullptr, nullptr, m_iv, m_encrypt ? 1 : 0, nullptr);
            EVP_CipherUpdate(m_ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
        };
    }

private:
    EVP_CIPHER* m_cipher = nullptr;
    EVP_CIPHER_CTX* m_ctx = nullptr;
    const uint8_t m_iv[16] = {};
    bool m_encrypt;
};

// Both sides must compute the same bytes, or the ratio compares nothing.
bool same_output(const Fn& ours, const Fn& theirs, std::vector<uint8_t>& buf)
{
    if (!theirs)
        return true;
    std::vector<uint8_t> start = buf;
    ours();
    std::vector<uint8_t> mine = buf;
    // twice, so that a restarted chain is checked too
    for (int i = 0; i < 2; i++) {
        buf = start;
        theirs();
    }
    return buf == mine;
}

void row(const char* what, size_t bytes, const timing& t)
{
    double mo = static_cast<double>(bytes) / t.ours / 1e6;
    if (t.theirs > 0) {
        double mt = static_cast<double>(bytes) / t.theirs / 1e6;
        std::printf("%-20s %10.1f MB/s %12.1f MB/s %8.2f\n", what, mo, mt, t.ratio);
    } else {
        std::printf("%-20s %10.1f MB/s %12s %8s\n", what, mo, "n/a", "-");
    }
}

}  // namespace

int main()
{
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<uint8_t>(i * 7 + 3);

    bool have_provider = OSSL_PROVIDER_load(nullptr, "gostprov") && OSSL_PROVIDER_load(nullptr, "default");
    std::printf("GOST core vs the GOST provider of libengine-gost-openssl%s; medians of %d rounds\n",
                have_provider ? "" : " (provider not installed)", kRounds);

    Gost15Context kc{};
    Gost15InitCntx(&kc, key, 32);
    uint32_t mk[8];
    magma_key_words(mk, key);
    EVP_MD* md = have_provider ? EVP_MD_fetch(nullptr, "md_gost12_256", nullptr) : nullptr;
    EVP_MD_CTX* mdctx = EVP_MD_CTX_new();

    for (size_t size : {size_t{4096}, size_t{1} << 20}) {
        std::vector<uint8_t> buf(size, 0x5a);
        std::printf("\n%zu KiB per call %9s %17s %8s\n", size / 1024, "ours", "provider", "ratio");
        auto cipher_row = [&](const char* what, const char* name, bool encrypt, const Fn& ours) {
            provider_cipher anchor(have_provider ? name : "", key, encrypt);
            Fn theirs = anchor.over(buf);
            if (!same_output(ours, theirs, buf))
                std::printf("%-20s ours and the provider's bytes differ\n", what);
            else
                row(what, size, measure(ours, theirs));
        };
        for (bool encrypt : {true, false})
            cipher_row(encrypt ? "Kuznechik-CBC enc" : "Kuznechik-CBC dec", "kuznyechik-cbc", encrypt,
                       [&] { cbc_kuznechik(kc, buf.data(), size, encrypt); });
        for (bool encrypt : {true, false})
            cipher_row(encrypt ? "Magma-CBC enc" : "Magma-CBC dec", "magma-cbc", encrypt,
                       [&] { cbc_magma(mk, buf.data(), size, encrypt); });
        uint8_t mine[32] = {}, anchor[32] = {};
        Fn ours = [&] {
            GOST34112012Context h;
            GOST34112012Init(&h, 256);
            GOST34112012Update(&h, buf.data(), buf.size());
            GOST34112012Final(&h, mine);
        };
        Fn theirs;
        if (md)
            theirs = [&] {
                unsigned int n;
                EVP_DigestInit_ex2(mdctx, md, nullptr);
                EVP_DigestUpdate(mdctx, buf.data(), buf.size());
                EVP_DigestFinal_ex(mdctx, anchor, &n);
            };
        ours();
        if (theirs) {
            theirs();
            theirs();
        }
        if (theirs && memcmp(mine, anchor, sizeof(mine)))
            std::printf("%-20s ours and the provider's digests differ\n", "Streebog-256");
        else
            row("Streebog-256", size, measure(ours, theirs));
    }
    EVP_MD_CTX_free(mdctx);
    EVP_MD_free(md);

    std::printf("\nper sector (512 bytes)\n");
    std::vector<uint8_t> buf(64 * 512, 0x5a);
    uint64_t sector = 1000;
    uint8_t sk[32];
    double t = measure([&] { DiversKeyByTLSTREE(key, sector++, sk); }, nullptr).ours;
    std::printf("%-44s %8.2f us\n", "Kuznechik sector key (3 HMACs)", t * 1e6);
    t = measure([&] { krt_sector_key(KRT_SECTOR_MAGMA, key, sector++, sk); }, nullptr).ours;
    std::printf("%-44s %8.2f us\n", "Magma sector key (KDF_TREE, 1 HMAC)", t * 1e6);
    t = measure([&] { Gost15InitCntx(&kc, sk, 32); }, nullptr).ours;
    std::printf("%-44s %8.2f us\n", "Kuznechik key schedule", t * 1e6);
    for (int alg : {KRT_SECTOR_KUZNECHIK, KRT_SECTOR_MAGMA}) {
        const char* name = alg == KRT_SECTOR_KUZNECHIK ? "Kuznechik" : "Magma";
        for (size_t count : {size_t{1}, size_t{64}}) {
            for (bool encrypt : {true, false}) {
                t = measure(
                        [&] {
                            sector = (sector + 64) & ~uint64_t{63};
                            if (encrypt)
                                krt_sectors_encrypt(alg, key, sector, buf.data(), count);
                            else
                                krt_sectors_decrypt(alg, key, sector, buf.data(), count);
                        },
                        nullptr)
                        .ours /
                    static_cast<double>(count);
                char what[64];
                std::snprintf(what, sizeof(what), "%s %s, %zu sector%s", name, encrypt ? "enc" : "dec", count,
                              count > 1 ? "s (a run)" : "");
                std::printf("%-44s %8.2f us  (%.1f MB/s)\n", what, t * 1e6, 512 / t / 1e6);
            }
        }
    }
    return 0;
}
