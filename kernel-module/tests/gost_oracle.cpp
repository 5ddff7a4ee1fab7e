/*
 * Computes reference values through OpenSSL 3 providers: load() loads the GOST and default
 * providers once, and each primitive method fetches its algorithm by name, runs it in one shot and
 * throws std::runtime_error through check() on any failure. The derived methods pad32_hmac,
 * tree_key, magma_sector_key and sector_ciphertext are built only from those primitives. Instances
 * hold no state, so calls are independent of each other.
 */
#include "gost_oracle.h"

#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace krt_test {

// An odd trailing digit is dropped, since the size is hex.size() / 2.
Bytes from_hex(const std::string& hex)
{
    Bytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

std::string to_hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// OpenSSL reports success as 1 and failure as 0 or a negative value, so anything not positive
// throws.
static void check(int ok, const char* what)
{
    if (ok <= 0)
        throw std::runtime_error(std::string("GOST provider: ") + what);
}

// The statics load only on the first call; if either load failed, the null pointer stays and every
// later call returns nullopt without retrying.
std::optional<GostOracle> GostOracle::load()
{
    // loaded once for the process, into the default library context
    static OSSL_PROVIDER* gost = OSSL_PROVIDER_load(nullptr, "gostprov");
    static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    if (!gost || !deflt)
        return std::nullopt;
    return GostOracle();
}

// Any bits value other than 256 selects the 512-bit digest.
Bytes GostOracle::streebog(int bits, const Bytes& msg) const
{
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
        EVP_MD_fetch(nullptr, bits == 256 ? "md_gost12_256" : "md_gost12_512", nullptr), EVP_MD_free);
    check(md != nullptr, "no Streebog");
    Bytes out(bits / 8);
    unsigned int len = 0;
    check(EVP_Digest(msg.data(), msg.size(), out.data(), &len, md.get(), nullptr), "digest");
    return out;
}

Bytes GostOracle::hmac_streebog256(const Bytes& key, const Bytes& msg) const
{
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
    check(mac != nullptr, "no HMAC");
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
    char digest[] = "md_gost12_256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(32);
    size_t len = 0;
    check(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), "HMAC init");
    check(EVP_MAC_update(ctx.get(), msg.data(), msg.size()), "HMAC update");
    check(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()), "HMAC final");
    return out;
}

Bytes GostOracle::encrypt(const char* name, const Bytes& key, const Bytes& iv, const Bytes& data) const
{
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> c(EVP_CIPHER_fetch(nullptr, name, nullptr),
                                                              EVP_CIPHER_free);
    check(c != nullptr, name);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Spare room for EncryptFinal; with padding off, data that is not a whole number of blocks
    // makes it fail and throw.
    Bytes out(data.size() + 32);
    int n = 0, m = 0;
    check(EVP_EncryptInit_ex2(ctx.get(), c.get(), key.data(), iv.empty() ? nullptr : iv.data(), nullptr),
          "cipher init");
    check(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), "no padding");
    check(EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())), "encrypt");
    check(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m), "encrypt final");
    out.resize(static_cast<size_t>(n + m));
    return out;
}

Bytes GostOracle::magma_mac(const Bytes& key, const Bytes& msg) const
{
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "magma-mac", nullptr), EVP_MAC_free);
    check(mac != nullptr, "no magma-mac");
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
    size_t size = 8, len = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_end()};
    Bytes out(8);
    check(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), "MAC init");
    // An empty message skips the update and goes straight to final.
    if (!msg.empty())
        check(EVP_MAC_update(ctx.get(), msg.data(), msg.size()), "MAC update");
    check(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()), "MAC final");
    out.resize(len);
    return out;
}

// Only key[0..31] are read, so the key needs at least 32 bytes; the result is Streebog-256(opad ||
// Streebog-256(ipad || msg)).
Bytes GostOracle::pad32_hmac(const Bytes& key, const Bytes& msg) const
{
    Bytes ipad(32), opad(32);
    for (size_t i = 0; i < 32; i++) {
        ipad[i] = key[i] ^ 0x36;
        opad[i] = key[i] ^ 0x5C;
    }
    return streebog(256, concat({opad, streebog(256, concat({ipad, msg}))}));
}

static Bytes le64(uint64_t v)
{
    Bytes b(8);
    for (int i = 0; i < 8; i++)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

// Three chained steps, each keyed by the previous result, with the sector's low bits masked off.
// For sector 0x12345 the seeds are 0, 0x10000 and 0x12340 (0x45 & 0xC0 = 0x40), so sectors 0x12340
// to 0x1237F share the final key.
Bytes GostOracle::tree_key(const Bytes& data_key, uint64_t sector) const
{
    // the level labels "KRTLV3", "KRTLV2", "KRTLV1" and their seed masks
    static const struct {
        char digit;
        uint64_t mask;
    } steps[] = {{'3', 0xFFFFFFFF00000000ULL}, {'2', 0xFFFFFFFFFFFF0000ULL}, {'1', 0xFFFFFFFFFFFFFFC0ULL}};
    Bytes key = data_key;
    for (const auto& s : steps) {
        Bytes label = {'K', 'R', 'T', 'L', 'V', static_cast<uint8_t>(s.digit), 0, 0};
        key = pad32_hmac(key, concat({{0x01}, label, {0x00}, le64(sector & s.mask), {0x01, 0x00}}));
    }
    return key;
}

// One HMAC over the unmasked sector number, so each sector gets its own key.
Bytes GostOracle::magma_sector_key(const Bytes& data_key, uint64_t sector) const
{
    return hmac_streebog256(data_key, concat({{0x01, 'K', 'R', 'T', 'M', 0x00}, le64(sector), {0x01, 0x00}}));
}

// alg 2 gives Kuznechik CBC with the tree key; any other value gives Magma CBC with the sector
// key. Both use a zero IV one block long.
Bytes GostOracle::sector_ciphertext(int alg, const Bytes& data_key, uint64_t sector, const Bytes& plain) const
{
    if (alg == 2)
        return encrypt("kuznyechik-cbc", tree_key(data_key, sector), Bytes(16, 0), plain);
    return encrypt("magma-cbc", magma_sector_key(data_key, sector), Bytes(8, 0), plain);
}

}  // namespace krt_test
