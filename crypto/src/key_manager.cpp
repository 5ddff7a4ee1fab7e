/*
 * Owns one symmetric key together with the factory that made it, and moves that key in and out of
 * password-protected containers. The key is either generated fresh or adopted from raw bytes
 * through adopt, which every raw-key overload reaches. The factory and key members are replaced
 * only after the key object is fully set up. export_key, import_key and extract_key act on the
 * held key, while extract_raw_key opens a container with a separate object.
 */
#include "crypto/key_manager.h"

#include <exception>

#include "crypto/crypto_error.h"

// On failure m_factory is cleared; on success the newly generated key is kept.
bool key_manager::initialize(const crypto_factory& factory)
{
    if (!factory.is_initialized())
        return false;
    try {
        auto key = factory.self()->create_SymmetricAlgorithm(L"");
        key->generate_Key();
        m_factory = factory.self();
        m_key = std::move(key);
    } catch (const std::exception&) {
        m_factory.reset();
        return false;
    }
    return true;
}

// Null or empty key bytes are refused before any object is made. set_RawKey decides which lengths
// it accepts; a throw clears m_factory and returns false.
bool key_manager::adopt(std::shared_ptr<CryptoFactoryDef> factory, const void* key, std::size_t n)
{
    if (key == nullptr || n == 0)
        return false;
    try {
        auto symmetric = factory->create_SymmetricAlgorithm(L"");
        symmetric->set_RawKey(key, n);
        m_factory = std::move(factory);
        m_key = std::move(symmetric);
    } catch (const std::exception&) {
        m_factory.reset();
        return false;
    }
    return true;
}

bool key_manager::initialize(const crypto_factory& factory, const void* key, std::size_t n)
{
    if (!factory.is_initialized())
        return false;
    return adopt(factory.self(), key, n);
}

bool key_manager::initialize(const crypto_factory& factory, const std::vector<unsigned char>& key)
{
    return initialize(factory, key.data(), key.size());
}

// Both rvalue forms forward through the pointer overload exactly as their const forms do.
bool key_manager::initialize(const crypto_factory& factory, std::vector<unsigned char>&& key)
{
    return initialize(factory, key.data(), key.size());
}

bool key_manager::initialize(const crypto_factory& factory, const secret_key& key)
{
    return initialize(factory, key.data(), key.size());
}

bool key_manager::initialize(const crypto_factory& factory, secret_key&& key)
{
    return initialize(factory, key.data(), key.size());
}

bool key_manager::initialize(const std::vector<unsigned char>& seed)
{
    try {
        auto factory = std::make_shared<CryptoFactoryDef>();
        factory->seed(seed.data(), seed.size());
        auto key = factory->create_SymmetricAlgorithm(L"");
        key->generate_Key();
        m_factory = std::move(factory);
        m_key = std::move(key);
    } catch (const std::exception&) {
        m_factory.reset();
        return false;
    }
    return true;
}

// An empty key is refused before the factory is seeded, and a seeding failure clears m_factory.
bool key_manager::initialize(const std::vector<unsigned char>& seed, const std::vector<unsigned char>& key)
{
    if (key.empty())
        return false;
    std::shared_ptr<CryptoFactoryDef> factory;
    try {
        factory = std::make_shared<CryptoFactoryDef>();
        factory->seed(seed.data(), seed.size());
    } catch (const std::exception&) {
        m_factory.reset();
        return false;
    }
    return adopt(std::move(factory), key.data(), key.size());
}

std::vector<unsigned char> key_manager::export_key(const std::wstring& password, std::error_code& ec)
{
    if (!is_initialized()) {
        ec = crypto_error::not_initialized;
        return {};
    }
    try {
        return m_key->export_Container(password);
    } catch (const std::exception&) {
        ec = crypto_error::export_container_error;
        return {};
    }
}

std::vector<unsigned char> key_manager::export_key(const std::wstring& password)
{
    std::error_code ignored;
    return export_key(password, ignored);
}

// Every import failure, whatever its cause, is reported as invalid_password.
bool key_manager::import_key(const std::wstring& password, const std::vector<unsigned char>& container,
                             std::error_code& ec)
{
    if (!is_initialized()) {
        ec = crypto_error::not_initialized;
        return false;
    }
    try {
        m_key->import_Container(password, container.data(), container.size());
    } catch (const std::exception&) {
        ec = crypto_error::invalid_password;
        return false;
    }
    return true;
}

// The raw key bytes are moved into a secret_key, which wipes them when it is destroyed.
secret_key key_manager::extract_key(std::error_code& ec)
{
    if (!is_initialized()) {
        ec = crypto_error::not_initialized;
        return {};
    }
    try {
        return secret_key(m_key->get_RawKey());
    } catch (const std::exception&) {
        ec = crypto_error::internal_error;
        return {};
    }
}

// A fresh symmetric object opens the container, so m_key is unchanged. The two try blocks separate
// a failed open (invalid_password) from a failed key read (internal_error).
std::vector<unsigned char> key_manager::extract_raw_key(const std::wstring& password,
                                                        const std::vector<unsigned char>& container,
                                                        std::error_code& ec)
{
    if (!is_initialized()) {
        ec = crypto_error::not_initialized;
        return {};
    }
    std::shared_ptr<SymmetricAlgoritmBase> opened;
    try {
        opened = m_factory->create_SymmetricAlgorithm(L"");
        opened->import_Container(password, container.data(), container.size());
    } catch (const std::exception&) {
        ec = crypto_error::invalid_password;
        return {};
    }
    try {
        return opened->get_RawKey();
    } catch (const std::exception&) {
        ec = crypto_error::internal_error;
        return {};
    }
}

// Wraps the raw bytes in a secret_key; on failure this is an empty key, with ec set.
secret_key key_manager::extract_key(const std::wstring& password, const std::vector<unsigned char>& container,
                                    std::error_code& ec)
{
    return secret_key(extract_raw_key(password, container, ec));
}
