/*
 * Builds X25519 keys through OpenSSL's raw-key interface, either from 32 private bytes, which also
 * yield the public half, or from 32 public bytes alone. A flag records whether the private half is
 * present, and reading it or agreeing a secret throws when it is not. Agreement derives the
 * 32-byte shared secret with a peer's public key and turns OpenSSL's refusals into
 * InvalidArgumentException.
 */
#include "x25519.h"

#include <openssl/err.h>

#include "cryptolib/exception.h"
#include "factory_core.h"

namespace cryptolib {

X25519Key X25519Key::generate(FactoryCore& core)
{
    // As every other key of the library: from the factory's generator, which
    // holds what the program seeded it with, not from OpenSSL's own.
    secret_bytes key(kSize);
    core.random(key.data(), key.size());
    return from_private(key);
}

X25519Key X25519Key::from_private(prim::View private_key)
{
    if (private_key.size() != kSize)
        throw InvalidArgumentException("crypto library: bad X25519 private key");
    // A null library context selects OpenSSL's default one.
    ossl::Pkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(), kSize));
    if (!key)
        ossl::fail("X25519 private key");
    return X25519Key(std::move(key), true);
}

X25519Key X25519Key::from_public(prim::View public_key)
{
    if (public_key.size() != kSize)
        throw InvalidArgumentException("crypto library: bad X25519 public key");
    ossl::Pkey key(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, public_key.data(), kSize));
    if (!key) {
        // Clearing the OpenSSL error queue reports the rejection as bad input and keeps it from
        // being picked up by a later failure.
        ERR_clear_error();
        throw InvalidArgumentException("crypto library: bad X25519 public key");
    }
    return X25519Key(std::move(key), false);
}

Bytes X25519Key::public_bytes() const
{
    Bytes out(kSize);
    std::size_t size = out.size();
    // size starts as the buffer length, which is the most OpenSSL may write.
    ossl::check(EVP_PKEY_get_raw_public_key(m_key.get(), out.data(), &size), "X25519 public key");
    return out;
}

secret_bytes X25519Key::private_bytes() const
{
    if (!m_has_private)
        throw Exception("crypto library: no private key");
    secret_bytes out(kSize);
    std::size_t size = out.size();
    ossl::check(EVP_PKEY_get_raw_private_key(m_key.get(), out.data(), &size), "X25519 private key");
    return out;
}

secret_bytes X25519Key::agree(const X25519Key& peer) const
{
    if (!m_has_private)
        throw Exception("crypto library: no private key");
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    if (!ctx)
        ossl::fail("X25519 context");
    ossl::check(EVP_PKEY_derive_init(ctx.get()), "X25519 derive");
    // A peer key that OpenSSL cannot use to derive is treated as an input error, not a library
    // failure.
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.m_key.get()) != 1) {
        ERR_clear_error();
        throw InvalidArgumentException("crypto library: unusable peer key");
    }
    secret_bytes secret(kSize);
    std::size_t size = secret.size();
    // A derived length other than 32 also counts as a failure.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1 || size != kSize) {
        // OpenSSL refuses a small-order peer key, whose shared secret is zero.
        ERR_clear_error();
        throw InvalidArgumentException("crypto library: unusable peer key");
    }
    return secret;
}

}  // namespace cryptolib
