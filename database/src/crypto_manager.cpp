#include "database/crypto_manager.h"

#include <exception>
#include <new>

#include "crypto/asymmetric_encryptor.h"
#include "crypto/crypto_error.h"
#include "cryptolib/cryptolib.h"
#include "foundation/defer.h"
#include "foundation/secret.h"

namespace {

const std::wstring default_name;

bool fail(std::error_code& ec, crypto_error code)
{
    ec = make_error_code(code);
    return false;
}

// Runs a library call; any exception it throws becomes the given code.
template <class Call>
bool guarded(std::error_code& ec, crypto_error code, Call&& call)
{
    try {
        call();
        return true;
    } catch (const std::exception&) {
        return fail(ec, code);
    }
}

}  // namespace

DatabaseCryptoManager::DatabaseCryptoManager() = default;
DatabaseCryptoManager::~DatabaseCryptoManager() = default;

DatabaseCryptoManager::DatabaseCryptoManager(DatabaseCryptoManager&& other) noexcept
    : m_factory(std::move(other.m_factory)),
      m_key_agreement(std::move(other.m_key_agreement)),
      m_ciphers(std::move(other.m_ciphers)),
      m_asymmetric_key(std::move(other.m_asymmetric_key))
{}

bool DatabaseCryptoManager::initialize(const crypto_factory& factory, std::error_code& ec)
{
    if (!factory.is_initialized())
        return fail(ec, crypto_error::factory_not_initialized);
    m_factory = factory;
    try {
        m_key_agreement = m_factory.self()->create_DiffieHellman(default_name);
        m_asymmetric_key = m_factory.self()->create_AsymmetricEncrypter(default_name);
        m_key_agreement->reset();
        return true;
    } catch (const std::exception&) {
        m_key_agreement.reset();
        m_asymmetric_key.reset();
        ec = std::make_error_code(std::errc::not_enough_memory);
        return false;
    }
}

bool DatabaseCryptoManager::initialize(const crypto_factory& factory)
{
    std::error_code ignored;
    return initialize(factory, ignored);
}

bool DatabaseCryptoManager::import_container(const std::wstring& password, const std::vector<unsigned char>& container,
                                             std::error_code& ec)
{
    if (!m_key_agreement || !m_asymmetric_key)
        return fail(ec, crypto_error::not_initialized);
    return guarded(ec, crypto_error::invalid_password, [&] {
        m_key_agreement->import_Container(password, container.data(), container.size());
        m_asymmetric_key->import_Container(password, container.data(), container.size());
    });
}

bool DatabaseCryptoManager::create_encryptor(const std::wstring& password, std::error_code& ec)
{
    if (!initialized())
        return fail(ec, crypto_error::not_initialized);
    // The database key sealed under the service password, which this process
    // holds: as good as the key itself.
    std::vector<unsigned char> container;
    const auto forget = foundation::make_deferred([&container] { foundation::wipe(container); });
    if (!guarded(ec, crypto_error::export_key_material_error,
                 [&] { container = m_key_agreement->get_SymmetricKeyContainer(password); }))
        return false;
    std::shared_ptr<SymmetricAlgoritmBase> algorithm;
    if (!guarded(ec, crypto_error::create_symmetric_algorithm_error,
                 [&] { algorithm = m_factory.self()->create_SymmetricAlgorithm(default_name); }))
        return false;
    if (!guarded(ec, crypto_error::invalid_password,
                 [&] { algorithm->import_Container(password, container.data(), container.size()); }))
        return false;
    std::shared_ptr<SymmetricEncrypter> cipher;
    if (!guarded(ec, crypto_error::create_encryptor_error, [&] { cipher = algorithm->create_Encrypter(); }) || !cipher)
        return fail(ec, crypto_error::create_encryptor_error);
    m_ciphers.push(std::move(cipher));
    return true;
}

std::size_t DatabaseCryptoManager::get_block_size() const
{
    return m_ciphers.empty() ? 0 : m_ciphers.top()->get_BlockSize();
}

std::uint64_t DatabaseCryptoManager::get_size_for_encrypted_data(std::uint64_t n, std::error_code& ec) const
{
    const std::size_t block = get_block_size();
    if (block == 0) {
        fail(ec, crypto_error::encryptor_not_created);
        return 0;
    }
    return (n + block - 1) / block * block;
}

std::uint64_t DatabaseCryptoManager::get_padding(std::uint64_t n, std::error_code& ec) const
{
    const std::uint64_t rounded = get_size_for_encrypted_data(n, ec);
    return rounded == 0 ? 0 : rounded - n;
}

std::vector<unsigned char> DatabaseCryptoManager::encrypt(const std::vector<unsigned char>& data, std::error_code& ec)
{
    if (m_ciphers.empty()) {
        fail(ec, crypto_error::encryptor_not_created);
        return {};
    }
    std::vector<unsigned char> out(get_size_for_encrypted_data(data.size(), ec), 0);
    if (out.empty())
        return {};
    if (!guarded(ec, crypto_error::encrypt_failure,
                 [&] { m_ciphers.top()->encrypt(data.data(), data.size(), out.data()); }))
        return {};
    return out;
}

std::vector<unsigned char> DatabaseCryptoManager::decrypt(const std::vector<unsigned char>& data, std::error_code& ec)
{
    if (m_ciphers.empty()) {
        fail(ec, crypto_error::encryptor_not_created);
        return {};
    }
    const std::size_t block = get_block_size();
    if (data.empty() || data.size() % block != 0) {
        fail(ec, crypto_error::decrypt_failure);
        return {};
    }
    std::vector<unsigned char> out(data.size(), 0);
    if (!guarded(ec, crypto_error::decrypt_failure,
                 [&] { m_ciphers.top()->decrypt(data.data(), data.size(), out.data()); })) {
        // Whatever was decrypted before the failure goes too.
        foundation::wipe(out);
        return {};
    }
    return out;
}

bool DatabaseCryptoManager::set_iv(const std::vector<unsigned char>& iv, std::error_code& ec)
{
    if (m_ciphers.empty())
        return fail(ec, crypto_error::encryptor_not_created);
    return guarded(ec, crypto_error::set_iv_error, [&] { m_ciphers.top()->set_Iv(iv.data(), iv.size()); });
}

std::vector<unsigned char> DatabaseCryptoManager::get_iv()
{
    return m_ciphers.empty() ? std::vector<unsigned char>{} : m_ciphers.top()->get_Iv();
}

std::size_t DatabaseCryptoManager::get_iv_size() const
{
    return m_ciphers.empty() ? 0 : m_ciphers.top()->get_IvSize();
}

bool DatabaseCryptoManager::initialized()
{
    try {
        return m_key_agreement && m_key_agreement->is_Initialized();
    } catch (const std::exception&) {
        return false;
    }
}

bool DatabaseCryptoManager::reset()
{
    std::error_code ignored;
    return reset(ignored);
}

bool DatabaseCryptoManager::reset(std::error_code& ec)
{
    m_ciphers = {};
    if (!m_key_agreement)
        return true;
    return guarded(ec, crypto_error::initialize_error, [&] { m_key_agreement->reset(); });
}

asymmetric_encryptor DatabaseCryptoManager::get_cipher()
{
    return asymmetric_encryptor(m_asymmetric_key);
}

std::vector<unsigned char> DatabaseCryptoManager::get_public_key(std::error_code& ec)
{
    bool has_key = false;
    if (m_asymmetric_key &&
        !guarded(ec, crypto_error::export_public_key_error, [&] { has_key = m_asymmetric_key->has_Key(); }))
        return {};
    if (!has_key) {
        fail(ec, crypto_error::not_initialized);
        return {};
    }
    std::vector<unsigned char> key;
    if (!guarded(ec, crypto_error::export_public_key_error, [&] { key = m_asymmetric_key->export_PublicKey(false); }))
        return {};
    return key;
}
