/*
 * Free functions that turn a key agreement into a symmetric cipher and drive it through raw
 * pointers, reporting through ec. create_encryptor seals the agreed key in an in-process password
 * container and imports it into a new symmetric key. set_iv, encrypt, decrypt and the in-place
 * forms then work on the cipher it returns. Each function refuses a null pointer, sizes buffers to
 * whole blocks, and turns std::exception into a crypto code.
 */
#include "crypto/cipher_steps.h"

#include <exception>

#include "crypto/crypto_error.h"
#include "foundation/defer.h"
#include "foundation/secret.h"

namespace cipher_steps {

namespace {

// Sets the code and returns the default result (false, 0, an empty pointer or an empty vector), so
// that callers can write return fail(...).
template <class T>
T fail(std::error_code& ec, crypto_error code, T result = T())
{
    ec = code;
    return result;
}

}  // namespace

// A null or throwing agreement reads as false, and no code is set.
bool agreement_initialized(const DiffieHellmanBase* agreement) noexcept
{
    if (agreement == nullptr)
        return false;
    try {
        return agreement->is_Initialized();
    } catch (const std::exception&) {
        return false;
    }
}

// The agreement is imported first. Any throw is reported as invalid_password, even when the
// agreement already took the container and only the key pair failed.
bool import_container(DiffieHellmanBase* agreement, AsymmetcricEncrypterBase* key_pair, const std::wstring& password,
                      const std::vector<unsigned char>& container, std::error_code& ec)
{
    if (agreement == nullptr || key_pair == nullptr)
        return fail(ec, crypto_error::not_initialized, false);
    try {
        agreement->import_Container(password, container.data(), container.size());
        key_pair->import_Container(password, container.data(), container.size());
    } catch (const std::exception&) {
        return fail(ec, crypto_error::invalid_password, false);
    }
    return true;
}

std::shared_ptr<SymmetricEncrypter> create_encryptor(CryptoFactoryDef& factory, DiffieHellmanBase& agreement,
                                                     const std::wstring& password, std::error_code& ec)
{
    using result = std::shared_ptr<SymmetricEncrypter>;
    // The key sealed under a password this process holds: as good as the key
    // itself, so it goes however the steps end. It never leaves the process,
    // so it is not stretched: a handshake pays only for the containers that
    // are stored or sent.
    std::vector<unsigned char> container;
    // Runs on every return, including each failure return below.
    const auto forget = foundation::make_deferred([&container] { foundation::wipe(container); });
    try {
        container = cryptolib::in_process_symmetric_key_container(agreement, password);
    } catch (const std::exception&) {
        return fail<result>(ec, crypto_error::export_key_material_error);
    }
    std::shared_ptr<SymmetricAlgoritmBase> key;
    try {
        key = factory.create_SymmetricAlgorithm(L"");
    } catch (const std::exception&) {
        return fail<result>(ec, crypto_error::create_symmetric_algorithm_error);
    }
    try {
        key->import_Container(password, container.data(), container.size());
    } catch (const std::exception&) {
        return fail<result>(ec, crypto_error::invalid_password);
    }
    result cipher;
    try {
        cipher = key->create_Encrypter();
    } catch (const std::exception&) {
        return fail<result>(ec, crypto_error::create_encryptor_error);
    }
    // A null encrypter that arrives without a throw gets the same code.
    if (!cipher)
        return fail<result>(ec, crypto_error::create_encryptor_error);
    return cipher;
}

// Rounds n up to a multiple of the block: 17 with a 16-byte block gives 32, and 0 stays 0. A null
// cipher gives 0 with a code.
std::size_t size_for_encrypted_data(const SymmetricEncrypter* cipher, std::size_t n, std::error_code& ec)
{
    if (cipher == nullptr)
        return fail<std::size_t>(ec, crypto_error::encryptor_not_created);
    const std::size_t block = cipher->get_BlockSize();
    return (n + block - 1) / block * block;
}

// The bytes to add: 17 needs 15. It is 0 when the size is 0, which covers n = 0 and a null cipher.
std::size_t padding(const SymmetricEncrypter* cipher, std::size_t n, std::error_code& ec)
{
    const std::size_t size = size_for_encrypted_data(cipher, n, ec);
    return size == 0 ? 0 : size - n;
}

std::vector<unsigned char> encrypt(SymmetricEncrypter* cipher, const std::vector<unsigned char>& data,
                                   std::error_code& ec)
{
    using result = std::vector<unsigned char>;
    if (cipher == nullptr)
        return fail<result>(ec, crypto_error::encryptor_not_created);
    try {
        const std::size_t size = size_for_encrypted_data(cipher, data.size(), ec);
        // Reached for empty input, which yields an empty result without a code.
        if (size == 0)
            return {};
        result out(size, 0);
        cipher->encrypt(data.data(), data.size(), out.data());
        return out;
    } catch (const std::exception&) {
        return fail<result>(ec, crypto_error::encrypt_failure);
    }
}

std::vector<unsigned char> decrypt(SymmetricEncrypter* cipher, const std::vector<unsigned char>& data,
                                   std::error_code& ec)
{
    using result = std::vector<unsigned char>;
    if (cipher == nullptr)
        return fail<result>(ec, crypto_error::encryptor_not_created);
    result out;
    try {
        // Bytes from a peer or a file: a torn block is refused here, whatever
        // the library would make of it.
        if (data.size() % cipher->get_BlockSize() != 0)
            return fail<result>(ec, crypto_error::decrypt_failure);
        // The output is as long as the input, and any padding stays in it.
        out.resize(data.size());
        cipher->decrypt(data.data(), data.size(), out.data());
        return out;
    } catch (const std::exception&) {
        // Whatever was decrypted before the failure goes too.
        foundation::wipe(out);
        return fail<result>(ec, crypto_error::decrypt_failure);
    }
}

bool encrypt_in_place(SymmetricEncrypter* cipher, std::span<unsigned char> buffer, std::size_t n, std::error_code& ec)
{
    if (cipher == nullptr)
        return fail(ec, crypto_error::encryptor_not_created, false);
    try {
        // The cipher writes whole blocks over the buffer, so the buffer must hold n rounded up: 20
        // bytes with a 16-byte block needs 32.
        if (n > buffer.size() || size_for_encrypted_data(cipher, n, ec) > buffer.size())
            return fail(ec, crypto_error::encrypt_failure, false);
        cipher->encrypt(buffer.data(), n, buffer.data());
    } catch (const std::exception&) {
        return fail(ec, crypto_error::encrypt_failure, false);
    }
    return true;
}

bool decrypt_in_place(SymmetricEncrypter* cipher, std::span<unsigned char> data, std::error_code& ec)
{
    if (cipher == nullptr)
        return fail(ec, crypto_error::encryptor_not_created, false);
    try {
        if (data.size() % cipher->get_BlockSize() != 0)
            return fail(ec, crypto_error::decrypt_failure, false);
        cipher->decrypt(data.data(), data.size(), data.data());
    } catch (const std::exception&) {
        // The whole buffer is wiped, because part of it may already be plaintext.
        foundation::wipe(data.data(), data.size());
        return fail(ec, crypto_error::decrypt_failure, false);
    }
    return true;
}

bool set_iv(SymmetricEncrypter* cipher, const std::vector<unsigned char>& iv, std::error_code& ec)
{
    if (cipher == nullptr)
        return fail(ec, crypto_error::encryptor_not_created, false);
    try {
        cipher->set_Iv(iv.data(), iv.size());
    } catch (const std::exception&) {
        return fail(ec, crypto_error::set_iv_error, false);
    }
    return true;
}

// A null or throwing cipher gives 0 without a code.
std::size_t iv_size(const SymmetricEncrypter* cipher) noexcept
{
    if (cipher == nullptr)
        return 0;
    try {
        return cipher->get_IvSize();
    } catch (const std::exception&) {
        return 0;
    }
}

std::vector<unsigned char> public_key(AsymmetcricEncrypterBase* key_pair, std::error_code& ec)
{
    using result = std::vector<unsigned char>;
    try {
        // has_Key sits inside the try because it may throw. A missing key is reported as
        // not_initialized.
        if (key_pair == nullptr || !key_pair->has_Key())
            return fail<result>(ec, crypto_error::not_initialized);
        return key_pair->export_PublicKey(false);
    } catch (const std::exception&) {
        return fail<result>(ec, crypto_error::export_public_key_error);
    }
}

}  // namespace cipher_steps
