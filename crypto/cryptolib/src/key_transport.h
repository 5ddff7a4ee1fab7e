#pragma once

#include <memory>
#include <optional>

#include "cryptolib/interfaces.h"
#include "factory_core.h"
#include "key_pair.h"

namespace cryptolib {

// Key transport with X25519: a key is wrapped for a public key with an
// ephemeral key pair, HKDF-SHA256 and AES-256 key wrap.
class KeyTransport final : public AsymmetcricEncrypterBase {
public:
    // Own key pair (bound is false) or the pair of a key-agreement object.
    KeyTransport(std::shared_ptr<FactoryCore> core, std::shared_ptr<KeyPair> pair, bool bound);

    void reset() override;
    bool has_Key() const override;
    void import_Container(const std::wstring& password, const void* data, std::size_t n) override;
    std::vector<unsigned char> export_PublicKey(bool encoded) override;
    void import_PublicKey(const void* data, std::size_t n) override;

    // The wrapped form: version, ephemeral public key, RFC 3394 wrap of the key.
    Bytes wrap(prim::View key) const;
    secret_bytes unwrap(prim::View wrapped) const;

private:
    const X25519Key& own() const;

    std::shared_ptr<FactoryCore> m_core;
    std::shared_ptr<KeyPair> m_pair;
    bool m_bound;
    std::optional<X25519Key> m_peer;
};

}  // namespace cryptolib
