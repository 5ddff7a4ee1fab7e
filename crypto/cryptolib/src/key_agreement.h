#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "cryptolib/interfaces.h"
#include "factory_core.h"
#include "key_pair.h"

namespace cryptolib {

// X25519 key agreement. The long-term pair and the additional private
// parameter are what the key container carries; each reset also makes a fresh
// exchange pair, whose public key is the own key material, so every session
// agrees a different key. The agreed key is HKDF-SHA256 over the shared
// secret, salted with the additional private parameter: a peer that does not
// hold the same parameter derives a different key.
class KeyAgreement final : public DiffieHellmanBase {
public:
    explicit KeyAgreement(std::shared_ptr<FactoryCore> core);

    void reset() override;
    bool is_Initialized() const override;
    void import_Container(const std::wstring& password, const void* data, std::size_t n) override;
    std::vector<unsigned char> export_Container(const std::wstring& password) override;
    std::shared_ptr<RawMemoryDefault<void>> exchange(const RawMemoryDefault<void>& peer, bool& agreed) override;
    std::vector<unsigned char> get_AdditionalPrivateParameter() const override;
    void set_AdditionalPrivateParameter(const void* data, std::size_t n) override;
    std::vector<unsigned char> get_SymmetricKeyContainer(const std::wstring& name) override;

    // The symmetric key container of get_SymmetricKeyContainer with a PBKDF2
    // count of the caller's (see in_process_symmetric_key_container).
    std::vector<unsigned char> symmetric_key_container(const std::wstring& name, std::uint32_t iterations);

    const std::shared_ptr<KeyPair>& key_pair() const noexcept { return m_pair; }

private:
    void forget_exchange() noexcept;
    // A pair gets its parameter the first time one is needed, so that whatever
    // the order of the calls, the container exported and the keys derived
    // without a peer rest on the same parameter.
    void ensure_parameter();

    std::shared_ptr<FactoryCore> m_core;
    std::shared_ptr<KeyPair> m_pair;
    std::optional<X25519Key> m_exchange_key;
    Bytes m_peer_material;
    secret_bytes m_shared_secret;
};

}  // namespace cryptolib
