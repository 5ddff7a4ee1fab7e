#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/crypto_factory.h"
#include "crypto/secret_key.h"

// One symmetric key: generated or set from raw bytes, exported to and imported
// from a password-protected container, read back as raw bytes.
class key_manager {
public:
    // A new random key.
    bool initialize(const crypto_factory& factory);
    // The key set from the bytes, which are only read (also when moved in).
    bool initialize(const crypto_factory& factory, const void* key, std::size_t n);
    bool initialize(const crypto_factory& factory, const std::vector<unsigned char>& key);
    bool initialize(const crypto_factory& factory, std::vector<unsigned char>&& key);
    bool initialize(const crypto_factory& factory, const secret_key& key);
    bool initialize(const crypto_factory& factory, secret_key&& key);
    // A private factory seeded with the bytes; a new key, or the given one.
    bool initialize(const std::vector<unsigned char>& seed);
    bool initialize(const std::vector<unsigned char>& seed, const std::vector<unsigned char>& key);

    std::vector<unsigned char> export_key(const std::wstring& password, std::error_code& ec);
    std::vector<unsigned char> export_key(const std::wstring& password);
    bool import_key(const std::wstring& password, const std::vector<unsigned char>& container, std::error_code& ec);

    // The manager's own key.
    secret_key extract_key(std::error_code& ec);
    // The key of a container, opened with the password; the manager's own key
    // is not touched.
    std::vector<unsigned char> extract_raw_key(const std::wstring& password,
                                               const std::vector<unsigned char>& container, std::error_code& ec);
    secret_key extract_key(const std::wstring& password, const std::vector<unsigned char>& container,
                           std::error_code& ec);

    bool is_initialized() const noexcept { return m_factory && m_key; }

private:
    bool adopt(std::shared_ptr<CryptoFactoryDef> factory, const void* key, std::size_t n);

    std::shared_ptr<CryptoFactoryDef> m_factory;
    std::shared_ptr<SymmetricAlgoritmBase> m_key;
};
