/*
 * Implements the library's AES-256-CBC encrypter on OpenSSL EVP cipher contexts. The constructor
 * keys one encrypting context and one decrypting context once. Each encrypt or decrypt call
 * re-enters its context with the stored IV through begin, then feeds whole blocks through update,
 * so no chain state carries from one call to the next. set_Iv must have been called before either
 * direction runs.
 */
#include "cbc_encrypter.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "cryptolib/exception.h"

namespace cryptolib {

namespace {

// The largest whole number of blocks one EVP update takes.
constexpr std::size_t kChunk = (static_cast<std::size_t>(INT_MAX) / prim::kBlockSize) * prim::kBlockSize;

ossl::CipherCtx keyed_context(const EVP_CIPHER* cipher, prim::View key, int encrypting)
{
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        ossl::fail("cipher context");
    // No IV is given yet; begin supplies it on each call.
    ossl::check(EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, encrypting, nullptr), "cipher init");
    // With padding off, an update writes exactly its input length and no final call is needed,
    // which update relies on.
    ossl::check(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), "cipher padding");
    return ctx;
}

}  // namespace

CbcEncrypter::CbcEncrypter(prim::View key)
{
    if (key.size() != prim::kKeySize)
        throw InvalidArgumentException("crypto library: bad key size");
    ossl::Cipher cipher = ossl::fetch_cipher("AES-256-CBC");
    m_encrypt = keyed_context(cipher.get(), key, 1);
    m_decrypt = keyed_context(cipher.get(), key, 0);
}

std::vector<unsigned char> CbcEncrypter::get_Iv() const
{
    return m_iv;
}

void CbcEncrypter::set_Iv(const void* iv, std::size_t n)
{
    if (iv == nullptr)
        throw InvalidArgumentException("crypto library: null IV");
    if (n != prim::kBlockSize)
        throw InvalidArgumentException("crypto library: the IV must be 16 bytes");
    const auto* bytes = static_cast<const unsigned char*>(iv);
    m_iv.assign(bytes, bytes + n);
}

void CbcEncrypter::begin(EVP_CIPHER_CTX* ctx)
{
    if (m_iv.empty())
        throw Exception("crypto library: no IV set");
    // A null cipher and key with -1 keep the context's key and direction and reset only the IV, so
    // every call restarts the chain.
    ossl::check(EVP_CipherInit_ex2(ctx, nullptr, nullptr, m_iv.data(), -1, nullptr), "cipher IV");
}

void CbcEncrypter::update(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t n, unsigned char* out)
{
    while (n != 0) {
        const std::size_t chunk = std::min(n, kChunk);
        int written = 0;
        // written is not checked: with padding off and whole blocks in, it equals chunk.
        ossl::check(EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(chunk)), "cipher update");
        in += chunk;
        out += chunk;
        n -= chunk;
    }
}

void CbcEncrypter::encrypt(const void* in, std::size_t n, void* out)
{
    // Zero bytes return before the null checks, so null buffers are accepted when n is 0.
    if (n == 0)
        return;
    if (in == nullptr || out == nullptr)
        throw InvalidArgumentException("crypto library: null buffer");
    // For n = 20, whole is 16; the remaining 4 bytes go into a zeroed block and out receives 32
    // bytes, so out must hold n rounded up to 16.
    const std::size_t whole = n - n % prim::kBlockSize;
    const auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    begin(m_encrypt.get());
    update(m_encrypt.get(), src, whole, dst);
    if (whole != n) {
        // The chain goes on into the last block, filled up with zero bytes.
        unsigned char last[prim::kBlockSize] = {};
        std::memcpy(last, src + whole, n - whole);
        update(m_encrypt.get(), last, sizeof(last), dst + whole);
        // The copy holds plain text, so it is wiped.
        foundation::wipe(last, sizeof(last));
    }
}

void CbcEncrypter::decrypt(const void* in, std::size_t n, void* out)
{
    // The size is checked before the zero case, so any n that is not a multiple of 16 throws, even
    // with null buffers.
    if (n % prim::kBlockSize != 0)
        throw InvalidArgumentException("crypto library: ciphertext is not a whole number of blocks");
    if (n == 0)
        return;
    if (in == nullptr || out == nullptr)
        throw InvalidArgumentException("crypto library: null buffer");
    begin(m_decrypt.get());
    update(m_decrypt.get(), static_cast<const unsigned char*>(in), n, static_cast<unsigned char*>(out));
}

}  // namespace cryptolib
