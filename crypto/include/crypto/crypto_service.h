#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/crypto_factory.h"

// The cryptographic state of one transfer session: the party's key container,
// the key agreement with the peer and the session cipher. No operation with an
// error result throws; the forms without one that are documented to throw
// (set_iv with bytes only or pointer and length, get_iv, random without error
// code) let library exceptions through.
class crypto_service {
public:
    crypto_service() = default;
    crypto_service(crypto_service&& other) noexcept;
    crypto_service& operator=(crypto_service&& other) noexcept;
    crypto_service(const crypto_service&) = delete;
    crypto_service& operator=(const crypto_service&) = delete;
    ~crypto_service() = default;

    // A private factory seeded with the bytes.
    bool initialize(const std::vector<unsigned char>& seed, std::error_code& ec);
    bool initialize(const void* seed, std::size_t n, std::error_code& ec);
    bool initialize(const crypto_factory& factory, std::error_code& ec);

    bool import_container(const std::wstring& password, const std::vector<unsigned char>& container,
                          std::error_code& ec);
    std::vector<unsigned char> export_container(const std::wstring& password, std::error_code& ec);
    std::vector<unsigned char> export_container(const std::wstring& password);

    bool set_additional_private_parameter(const std::vector<unsigned char>& parameter, std::error_code& ec);
    std::vector<unsigned char> get_additional_private_parameter() const;

    bool import_key_material(const std::vector<unsigned char>& material, std::error_code& ec);
    bool import_key_material(const void* material, std::size_t n, std::error_code& ec);
    std::vector<unsigned char> export_key_material() const;

    // Empty when the key agreement cannot give one.
    std::vector<unsigned char> get_symmetric_key_container(const std::wstring& name);

    // The session cipher from the key agreed with the peer. Without an agreed
    // key (no exchange yet, or only the one-byte request for the own material)
    // it is refused with 513: the key the agreement object would give then
    // rests on its container alone, which for the service's container is the
    // database key, and it would be the same in every such session.
    bool create_encryptor(const std::wstring& password, std::error_code& ec);

    std::size_t get_iv_size() const;
    bool set_iv(const std::vector<unsigned char>& iv, std::error_code& ec);
    // Throws std::runtime_error "Encryptor not created" without a cipher context.
    void set_iv(const std::vector<unsigned char>& iv);
    // Throws std::runtime_error "Cryptographer not created" without a cipher context.
    void set_iv(const void* iv, std::size_t n);
    // Throws std::runtime_error without a cipher context.
    std::vector<unsigned char> get_iv() const;

    std::size_t get_size_for_encrypted_data(std::size_t n, std::error_code& ec) const;
    std::size_t get_padding(std::size_t n, std::error_code& ec) const;
    std::vector<unsigned char> encrypt(const std::vector<unsigned char>& data, std::error_code& ec);
    // The plaintext with its padding: exactly as long as the input.
    std::vector<unsigned char> decrypt(const std::vector<unsigned char>& data, std::error_code& ec);

    std::vector<unsigned char> get_public_key(std::error_code& ec);

    std::vector<unsigned char> random(std::size_t n, std::error_code& ec);
    bool random(void* buffer, std::size_t n, std::error_code& ec);
    std::vector<unsigned char> random(std::size_t n);
    void random(void* buffer, std::size_t n);

    std::vector<unsigned char> hash(const std::vector<unsigned char>& data, std::error_code& ec);
    std::vector<unsigned char> hash(const void* data, std::size_t n, std::error_code& ec);

    bool ready() const noexcept { return static_cast<bool>(m_encryptor); }
    bool initialized() const;

    bool reset();
    bool reset(std::error_code& ec);
    // A fresh key-agreement object (and the key object bound to it). Has no
    // error result: when the library fails, the service is left uninitialised.
    void force_reset() noexcept;

private:
    bool start(std::error_code& ec);
    void drop() noexcept;
    std::shared_ptr<RandomBase> generator(std::error_code& ec);

    std::shared_ptr<CryptoFactoryDef> m_factory;
    std::shared_ptr<DiffieHellmanBase> m_agreement;
    std::shared_ptr<SymmetricEncrypter> m_encryptor;
    std::shared_ptr<AsymmetcricEncrypterBase> m_key_pair;
    std::shared_ptr<RawMemoryDefault<void>> m_material;
    bool m_material_flag = false;
    // A key was agreed with a peer since the key agreement was last set up.
    bool m_agreed = false;
};
