/*
 * The library's AES-256 key object over a shared factory core. The key stays empty until it is
 * generated, set or imported, and has_Key reports exactly that.
 */
#pragma once

#include <memory>

#include "cryptolib/interfaces.h"
#include "factory_core.h"

namespace cryptolib {

// One AES-256 key.
class SymmetricKey final : public SymmetricAlgoritmBase {
public:
    explicit SymmetricKey(std::shared_ptr<FactoryCore> core) : m_core(std::move(core)) {}

    void generate_Key() override;
    void set_RawKey(const void* key, std::size_t n) override;
    bool has_Key() const override { return !m_key.empty(); }
    std::size_t get_KeySize() const override;
    std::vector<unsigned char> get_RawKey() const override;
    std::vector<unsigned char> export_Container(const std::wstring& password) override;
    void import_Container(const std::wstring& password, const void* data, std::size_t n) override;
    std::vector<unsigned char> export_Wrapped(AsymmetcricEncrypterBase& recipient) override;
    void import_Wrapped(AsymmetcricEncrypterBase& owner, const void* data, std::size_t n) override;
    std::shared_ptr<SymmetricEncrypter> create_Encrypter() override;

private:
    // Returns the key, or throws when none is set. Every operation that uses the key goes through
    // it.
    const secret_bytes& key() const;

    // Shared so that random draws and container sealing use the factory's state.
    std::shared_ptr<FactoryCore> m_core;
    secret_bytes m_key;
};

}  // namespace cryptolib
