#pragma once

#include "bytes.h"
#include "ossl.h"
#include "primitives.h"

namespace cryptolib {

class FactoryCore;

// One X25519 key pair (or a peer's public key alone).
class X25519Key {
public:
    static constexpr std::size_t kSize = 32;

    // A fresh pair whose private key is drawn from the factory's generator.
    static X25519Key generate(FactoryCore& core);
    static X25519Key from_private(prim::View private_key);
    // Throws InvalidArgumentException unless the bytes are a 32-byte public key.
    static X25519Key from_public(prim::View public_key);

    bool has_private() const noexcept { return m_has_private; }
    Bytes public_bytes() const;
    secret_bytes private_bytes() const;
    // The raw shared secret with the peer's public key; throws for a peer key
    // of small order, whose secret would be all zero.
    secret_bytes agree(const X25519Key& peer) const;

private:
    X25519Key(ossl::Pkey key, bool has_private) : m_key(std::move(key)), m_has_private(has_private) {}

    ossl::Pkey m_key;
    bool m_has_private = false;
};

}  // namespace cryptolib
