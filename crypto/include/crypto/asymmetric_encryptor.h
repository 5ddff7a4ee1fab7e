#pragma once

#include <cstddef>
#include <memory>
#include <system_error>
#include <vector>

#include "crypto/crypto_factory.h"

// Data sent to the holder of a key pair: a fresh symmetric key wrapped for the
// recipient's public key, and the data, length-prefixed, encrypted under it.
class asymmetric_encryptor {
public:
    asymmetric_encryptor() = default;
    // Over an existing key object (the database key pair), which is shared.
    explicit asymmetric_encryptor(std::shared_ptr<AsymmetcricEncrypterBase> key_pair);
    asymmetric_encryptor(asymmetric_encryptor&& other) noexcept;
    asymmetric_encryptor& operator=(asymmetric_encryptor&& other) noexcept;
    asymmetric_encryptor(const asymmetric_encryptor&) = delete;
    asymmetric_encryptor& operator=(const asymmetric_encryptor&) = delete;
    ~asymmetric_encryptor() = default;

    bool initialize(const crypto_factory& factory, std::error_code& ec);

    std::vector<unsigned char> get_public_key(std::error_code& ec);
    bool import_public_key(const std::vector<unsigned char>& key, std::error_code& ec);

    // Sender: a fresh IV for prepare_encrypt, the cipher's IV size of bytes
    // from the factory's generator; empty on failure.
    std::vector<unsigned char> make_iv(std::error_code& ec);
    // Sender: the cipher context under the IV, and the fresh key wrapped for the peer.
    std::vector<unsigned char> prepare_encrypt(const std::vector<unsigned char>& iv, std::error_code& ec);
    // Recipient: the wrapped key opened with the own key pair, and its cipher context.
    bool prepare_decrypt(const std::vector<unsigned char>& iv, const std::vector<unsigned char>& wrapped,
                         std::error_code& ec);

    std::vector<unsigned char> encrypt(const std::vector<unsigned char>& data, std::error_code& ec);
    std::vector<unsigned char> decrypt(const std::vector<unsigned char>& data, std::error_code& ec);

    // n rounded up to the cipher's block size; 0 when not initialised.
    std::size_t get_encrypted_data_size(std::size_t n) const;

    // The length-prefixed plaintext (32-bit little-endian length, then the
    // data), and back; unwrap never reads past the buffer.
    static std::vector<unsigned char> wrap(const std::vector<unsigned char>& data);
    static std::vector<unsigned char> unwrap(const std::vector<unsigned char>& plaintext);

    bool is_initialized() const;

private:
    std::shared_ptr<AsymmetcricEncrypterBase> m_key_pair;
    std::shared_ptr<SymmetricAlgoritmBase> m_key;
    std::shared_ptr<SymmetricEncrypter> m_encryptor;
    std::shared_ptr<RandomBase> m_random;
};
