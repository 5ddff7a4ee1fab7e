/*
 * Keeps the database's crypto state: a copy of the crypto factory, a key-agreement object, an
 * asymmetric key and a stack of symmetric ciphers. initialize creates the key-agreement object and
 * asymmetric key from the factory, and must succeed before create_encryptor, which checks
 * initialized(). Each create_encryptor pushes a new cipher, and every block, IV, padding and
 * encrypt/decrypt call goes through cipher_steps with the newest cipher, or null when none exists.
 * reset drops every cipher and resets the key agreement, so the next create_encryptor starts again
 * from it.
 */
#include "database/crypto_manager.h"

#include <exception>
#include <new>

#include "crypto/asymmetric_encryptor.h"
#include "crypto/cipher_steps.h"
#include "crypto/crypto_error.h"
#include "cryptolib/cryptolib.h"

namespace {

// Passed as the name to both factory create calls in initialize.
const std::wstring default_name;

// Sets ec and returns false, so a failing path can be written as one return statement.
bool fail(std::error_code& ec, crypto_error code)
{
    ec = make_error_code(code);
    return false;
}

// Runs a library call; any exception it throws becomes the given code.
template <class Call>
bool guarded(std::error_code& ec, crypto_error code, Call&& call)
{
    // Only exceptions derived from std::exception are turned into the code; any other exception
    // propagates, and ec is left alone on success.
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
    // An uninitialized factory is rejected before anything is copied, so every member stays as it
    // was.
    if (!factory.is_initialized())
        return fail(ec, crypto_error::factory_not_initialized);
    m_factory = factory;
    try {
        m_key_agreement = m_factory.self()->create_DiffieHellman(default_name);
        m_asymmetric_key = m_factory.self()->create_AsymmetricEncrypter(default_name);
        m_key_agreement->reset();
        return true;
    } catch (const std::exception&) {
        // Both objects are dropped together, so a half-made pair is never kept; m_factory stays
        // assigned, and the error is not_enough_memory whatever the exception was.
        m_key_agreement.reset();
        m_asymmetric_key.reset();
        ec = std::make_error_code(std::errc::not_enough_memory);
        return false;
    }
}

bool DatabaseCryptoManager::initialize(const crypto_factory& factory)
{
    // For callers that only need success or failure: the error detail is discarded.
    std::error_code ignored;
    return initialize(factory, ignored);
}

bool DatabaseCryptoManager::import_container(const std::wstring& password, const std::vector<unsigned char>& container,
                                             std::error_code& ec)
{
    // Unlike create_encryptor, there is no initialized() check here, so both pointers are null if
    // initialize has not succeeded.
    return cipher_steps::import_container(m_key_agreement.get(), m_asymmetric_key.get(), password, container, ec);
}

bool DatabaseCryptoManager::create_encryptor(const std::wstring& password, std::error_code& ec)
{
    if (!initialized())
        return fail(ec, crypto_error::not_initialized);
    auto cipher = cipher_steps::create_encryptor(*m_factory.self(), *m_key_agreement, password, ec);
    if (!cipher)
        return false;
    // The new cipher goes on top and serves every later call; earlier ciphers stay below it until
    // reset.
    m_ciphers.push(std::move(cipher));
    return true;
}

SymmetricEncrypter* DatabaseCryptoManager::top() const noexcept
{
    // Every cipher operation below goes through this, so with an empty stack each receives null.
    return m_ciphers.empty() ? nullptr : m_ciphers.top().get();
}

std::size_t DatabaseCryptoManager::get_block_size() const
{
    // 0 means there is no cipher; the database loader treats a block size of 0 as a damaged file.
    return top() == nullptr ? 0 : top()->get_BlockSize();
}

std::uint64_t DatabaseCryptoManager::get_size_for_encrypted_data(std::uint64_t n, std::error_code& ec) const
{
    return cipher_steps::size_for_encrypted_data(top(), n, ec);
}

std::uint64_t DatabaseCryptoManager::get_padding(std::uint64_t n, std::error_code& ec) const
{
    return cipher_steps::padding(top(), n, ec);
}

std::vector<unsigned char> DatabaseCryptoManager::encrypt(const std::vector<unsigned char>& data, std::error_code& ec)
{
    return cipher_steps::encrypt(top(), data, ec);
}

std::vector<unsigned char> DatabaseCryptoManager::decrypt(const std::vector<unsigned char>& data, std::error_code& ec)
{
    // The database file always holds at least one block: nothing to decrypt
    // is a damaged file, not an empty plain text.
    if (top() != nullptr && data.empty()) {
        // The empty-input check applies only when a cipher exists; with no cipher, empty data goes
        // straight to cipher_steps.
        fail(ec, crypto_error::decrypt_failure);
        return {};
    }
    return cipher_steps::decrypt(top(), data, ec);
}

bool DatabaseCryptoManager::encrypt_in_place(std::span<unsigned char> buffer, std::uint64_t n, std::error_code& ec)
{
    return cipher_steps::encrypt_in_place(top(), buffer, n, ec);
}

bool DatabaseCryptoManager::decrypt_in_place(std::span<unsigned char> data, std::error_code& ec)
{
    // Same rule as decrypt: empty data with a cipher present is a decrypt_failure, not an empty
    // plain text.
    if (top() != nullptr && data.empty())
        return fail(ec, crypto_error::decrypt_failure);
    return cipher_steps::decrypt_in_place(top(), data, ec);
}

bool DatabaseCryptoManager::set_iv(const std::vector<unsigned char>& iv, std::error_code& ec)
{
    return cipher_steps::set_iv(top(), iv, ec);
}

std::vector<unsigned char> DatabaseCryptoManager::get_iv()
{
    // Returns an empty vector when there is no cipher, so callers cannot tell that apart from an
    // empty IV.
    return top() == nullptr ? std::vector<unsigned char>{} : top()->get_Iv();
}

std::size_t DatabaseCryptoManager::get_iv_size() const
{
    return cipher_steps::iv_size(top());
}

bool DatabaseCryptoManager::initialized()
{
    return cipher_steps::agreement_initialized(m_key_agreement.get());
}

bool DatabaseCryptoManager::reset()
{
    std::error_code ignored;
    return reset(ignored);
}

bool DatabaseCryptoManager::reset(std::error_code& ec)
{
    // The ciphers are cleared first, so even when the key-agreement reset throws, the stack is
    // already empty.
    m_ciphers = {};
    // With no key-agreement object, clearing the stack is all that reset does, and it counts as
    // success.
    if (!m_key_agreement)
        return true;
    return guarded(ec, crypto_error::initialize_error, [&] { m_key_agreement->reset(); });
}

asymmetric_encryptor DatabaseCryptoManager::get_cipher()
{
    // Built from the member key itself, so the result works with the same key that get_public_key
    // reports.
    return asymmetric_encryptor(m_asymmetric_key);
}

std::vector<unsigned char> DatabaseCryptoManager::get_public_key(std::error_code& ec)
{
    return cipher_steps::public_key(m_asymmetric_key.get(), ec);
}
