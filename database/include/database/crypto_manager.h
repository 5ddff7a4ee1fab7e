#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stack>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/crypto_factory.h"

class DiffieHellmanBase;
class SymmetricEncrypter;
class AsymmetcricEncrypterBase;
class asymmetric_encryptor;

// The cryptographic state of the database: the service's key pair, opened from
// the service key container with the service password, and the cipher
// contexts that encrypt the database file. The database key is never held as
// such: it is the key-agreement object's symmetric key container for the
// service password, so the container and the password determine it.
//
// No operation throws: library failures become "crypto" codes.
class DatabaseCryptoManager {
public:
    DatabaseCryptoManager();
    DatabaseCryptoManager(DatabaseCryptoManager&& other) noexcept;
    DatabaseCryptoManager& operator=(DatabaseCryptoManager&&) = delete;
    DatabaseCryptoManager(const DatabaseCryptoManager&) = delete;
    DatabaseCryptoManager& operator=(const DatabaseCryptoManager&) = delete;
    ~DatabaseCryptoManager();

    bool initialize(const crypto_factory& factory, std::error_code& ec);
    bool initialize(const crypto_factory& factory);
    bool import_container(const std::wstring& password, const std::vector<unsigned char>& container,
                          std::error_code& ec);
    bool create_encryptor(const std::wstring& password, std::error_code& ec);

    std::uint64_t get_size_for_encrypted_data(std::uint64_t n, std::error_code& ec) const;
    std::uint64_t get_padding(std::uint64_t n, std::error_code& ec) const;
    std::vector<unsigned char> encrypt(const std::vector<unsigned char>& data, std::error_code& ec);
    // A length that is not a whole number of blocks is refused as a decrypt
    // failure.
    std::vector<unsigned char> decrypt(const std::vector<unsigned char>& data, std::error_code& ec);
    // The same in place, for the database file: encryption takes n bytes at
    // the start of a buffer with room for the rounded size and leaves the
    // ciphertext there; decryption replaces the bytes by their plain text
    // (and wipes them when it fails). No copy of the plain text is made.
    bool encrypt_in_place(std::span<unsigned char> buffer, std::uint64_t n, std::error_code& ec);
    bool decrypt_in_place(std::span<unsigned char> data, std::error_code& ec);
    bool set_iv(const std::vector<unsigned char>& iv, std::error_code& ec);
    std::vector<unsigned char> get_iv();
    std::size_t get_iv_size() const;
    // Block size of the top cipher context, 0 without one.
    std::size_t get_block_size() const;

    bool initialized();
    bool reset();
    bool reset(std::error_code& ec);

    crypto_factory& get_factory() { return m_factory; }
    asymmetric_encryptor get_cipher();
    std::vector<unsigned char> get_public_key(std::error_code& ec);

private:
    // The cipher context every operation uses, null before create_encryptor.
    SymmetricEncrypter* top() const noexcept;

    crypto_factory m_factory;
    std::shared_ptr<DiffieHellmanBase> m_key_agreement;
    std::stack<std::shared_ptr<SymmetricEncrypter>> m_ciphers;
    std::shared_ptr<AsymmetcricEncrypterBase> m_asymmetric_key;
};
