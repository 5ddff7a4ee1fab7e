/*
 * Wraps the OpenSSL EVP calls the library builds on: SHA-256, HKDF and PBKDF2 with SHA-256,
 * AES-256-GCM sealing and opening, AES-256 key wrap, and the UTF-8 form of a password. Each call
 * fetches its algorithm and builds a fresh context, so nothing is shared between calls.
 * Operational failures go through ossl::fail as Exception; bad sizes, a failed GCM tag or a failed
 * unwrap check become InvalidArgumentException after the OpenSSL error queue is cleared.
 */
#include "primitives.h"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "cryptolib/exception.h"
#include "ossl.h"

namespace cryptolib::prim {

namespace {

ossl::KdfCtx kdf_context(const char* name)
{
    // The fetched KDF is released on return; the context holds its own reference to it.
    ossl::Kdf kdf(EVP_KDF_fetch(nullptr, name, nullptr));
    if (!kdf)
        ossl::fail(name);
    ossl::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        ossl::fail(name);
    return ctx;
}

// OSSL_PARAM wants non-const pointers even for input it only reads.
void* input(View bytes)
{
    // An empty view may carry a null pointer; pointing at a static byte with length 0 keeps null
    // away from OpenSSL, and the byte is never read.
    static unsigned char empty = 0;
    return bytes.empty() ? &empty : const_cast<unsigned char*>(bytes.data());
}

int length(std::size_t n)
{
    // EVP update calls take int lengths, so anything above INT_MAX is refused rather than
    // truncated.
    if (n > 0x7fffffff)
        throw InvalidArgumentException("crypto library: input too long");
    return static_cast<int>(n);
}

}  // namespace

void sha256(View data, unsigned char* out)
{
    // out must hold 32 bytes; the digest is fetched anew for each call.
    ossl::Md md = ossl::fetch_md("SHA256");
    unsigned int size = 0;
    ossl::check(EVP_Digest(data.data(), data.size(), out, &size, md.get(), nullptr), "SHA-256");
}

secret_bytes hkdf_sha256(View ikm, View salt, View info, std::size_t size)
{
    ossl::KdfCtx ctx = kdf_context("HKDF");
    // A length of 0 lets OpenSSL take the string length; the array is writable because the
    // constructor takes char*.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, input(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, input(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, input(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    secret_bytes out(size);
    ossl::check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), "HKDF");
    return out;
}

secret_bytes pbkdf2_sha256(View password, View salt, std::uint32_t iterations, std::size_t size)
{
    ossl::KdfCtx ctx = kdf_context("PBKDF2");
    char digest[] = "SHA256";
    // The iteration parameter is a 64-bit integer, so the 32-bit count is widened into a local
    // that lives until the derive call.
    uint64_t iter = iterations;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, input(password), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, input(salt), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_end(),
    };
    secret_bytes out(size);
    ossl::check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), "PBKDF2");
    return out;
}

namespace {

// Both directions start alike: key, 12-byte nonce, then the associated data.
// The context keeps its own reference to the fetched cipher.
ossl::CipherCtx gcm_start(View key, View nonce, View aad, bool encrypt)
{
    if (key.size() != kKeySize || nonce.size() != kGcmNonceSize)
        throw InvalidArgumentException("crypto library: bad GCM key or nonce size");
    ossl::Cipher cipher = ossl::fetch_cipher("AES-256-GCM");
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        ossl::fail("GCM context");
    // The nonce length is passed with the key and nonce; it has already been held to kGcmNonceSize
    // above.
    std::size_t ivlen = nonce.size();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivlen),
        OSSL_PARAM_construct_end(),
    };
    ossl::check(EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), nonce.data(), encrypt ? 1 : 0, params),
                "GCM init");
    int n = 0;
    // Associated data goes in with a null output buffer, so it is authenticated but not encrypted;
    // empty data is skipped.
    if (!aad.empty())
        ossl::check(EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), length(aad.size())), "GCM AAD");
    return ctx;
}

}  // namespace

Bytes gcm_seal(View key, View nonce, View aad, View plaintext)
{
    ossl::CipherCtx ctx = gcm_start(key, nonce, aad, true);
    // GCM does not pad, so the ciphertext is as long as the plaintext and the tag follows it: 64
    // bytes of plaintext give 64 + kGcmTagSize bytes.
    Bytes out(plaintext.size() + kGcmTagSize);
    int written = 0;
    if (!plaintext.empty())
        ossl::check(EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), length(plaintext.size())),
                    "GCM encrypt");
    int tail = 0;
    // Final writes no bytes in GCM but completes the tag, which can only be read after it.
    ossl::check(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail), "GCM final");
    ossl::check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kGcmTagSize),
                                    out.data() + plaintext.size()),
                "GCM tag");
    return out;
}

secret_bytes gcm_open(View key, View nonce, View aad, View sealed)
{
    // Anything shorter than a tag cannot be sealed data; an empty plaintext seals to the tag
    // alone.
    if (sealed.size() < kGcmTagSize)
        throw InvalidArgumentException("crypto library: sealed data too short");
    const std::size_t body = sealed.size() - kGcmTagSize;
    ossl::CipherCtx ctx = gcm_start(key, nonce, aad, false);
    secret_bytes out(body);
    int written = 0;
    if (body != 0)
        ossl::check(EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed.data(), length(body)), "GCM decrypt");
    unsigned char tag[kGcmTagSize];
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag);
    // The expected tag must be set before Final, which compares it with the tag computed over
    // nonce, associated data and ciphertext.
    ossl::check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kGcmTagSize), tag), "GCM tag");
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
        // A tag mismatch is the normal result of a wrong password, so the queue is cleared and the
        // failure reported as a bad argument rather than an OpenSSL error.
        ERR_clear_error();
        throw InvalidArgumentException("crypto library: wrong password or damaged container");
    }
    return out;
}

Bytes key_wrap(View kek, View key)
{
    // RFC 3394 needs at least two 64-bit blocks, so the key is a multiple of 8 bytes and at least
    // 16.
    if (kek.size() != kKeySize || key.size() % 8 != 0 || key.size() < 16)
        throw InvalidArgumentException("crypto library: bad key-wrap sizes");
    ossl::Cipher cipher = ossl::fetch_cipher("AES-256-WRAP");
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        ossl::fail("key-wrap context");
    // EVP refuses a wrap-mode cipher unless this flag is set on the context.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // No IV is given, so the default initial value of RFC 3394 is used, and unwrap checks it.
    ossl::check(EVP_EncryptInit_ex2(ctx.get(), cipher.get(), kek.data(), nullptr, nullptr), "key-wrap init");
    // The wrap adds one 8-byte block: a 32-byte key becomes 40 bytes.
    Bytes out(key.size() + 8);
    int written = 0;
    ossl::check(EVP_EncryptUpdate(ctx.get(), out.data(), &written, key.data(), length(key.size())), "key wrap");
    out.resize(static_cast<std::size_t>(written));
    return out;
}

secret_bytes key_unwrap(View kek, View wrapped)
{
    // 24 bytes is the wrap of the smallest, 16-byte key.
    if (kek.size() != kKeySize || wrapped.size() % 8 != 0 || wrapped.size() < 24)
        throw InvalidArgumentException("crypto library: bad wrapped key size");
    ossl::Cipher cipher = ossl::fetch_cipher("AES-256-WRAP");
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        ossl::fail("key-wrap context");
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    ossl::check(EVP_DecryptInit_ex2(ctx.get(), cipher.get(), kek.data(), nullptr, nullptr), "key-wrap init");
    secret_bytes out(wrapped.size());
    int written = 0;
    // The integrity check runs inside Update; a non-positive count is treated the same, and either
    // becomes InvalidArgumentException.
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, wrapped.data(), length(wrapped.size())) != 1 ||
        written <= 0) {
        ERR_clear_error();
        throw InvalidArgumentException("crypto library: wrapped key does not open with this key pair");
    }
    // On success written is 8 less than the input size.
    out.resize(static_cast<std::size_t>(written));
    return out;
}

secret_bytes password_bytes(const std::wstring& password)
{
    secret_bytes out;
    // Four bytes per unit is the most UTF-8 needs, since a surrogate pair of two units also
    // encodes to four.
    out.reserve(password.size() * 4);
    auto put = [&out](char32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<unsigned char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<unsigned char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<unsigned char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<unsigned char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        }
    };
    for (std::size_t i = 0; i < password.size(); ++i) {
        // Converting through uint32_t turns a negative unit of a signed wchar_t into a value above
        // 0x10FFFF, which the next line refuses.
        auto unit = static_cast<char32_t>(static_cast<std::uint32_t>(password[i]));
        if (unit > 0x10FFFF)
            throw InvalidArgumentException("crypto library: password is not text");
        // A high surrogate followed by a low one is joined into one code point: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80; with a 32-bit wchar_t
        // each unit is already a code point.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < password.size()) {
            auto low = static_cast<char32_t>(static_cast<std::uint32_t>(password[i + 1]));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // An unpaired surrogate is encoded on its own as three bytes rather than refused.
        put(unit);
    }
    return out;
}

}  // namespace cryptolib::prim
