/*
 * Holds one hash algorithm object and hashes each buffer in a single call. The object comes either
 * from a shared factory or from a local factory seeded with caller bytes. is_initialized requires
 * the object to report ready, so hash and size first check it and return empty or zero otherwise.
 * The rvalue overload wipes its input after hashing.
 */
#include "crypto/hasher.h"

#include <exception>
#include <new>

#include "crypto/crypto_error.h"
#include "foundation/secret.h"

// Any exception while creating the hash is reported as not_enough_memory, and m_hash is replaced
// only on success.
bool Hasher::initialize(const crypto_factory& factory, std::error_code& ec)
{
    if (!factory.is_initialized()) {
        ec = crypto_error::factory_not_initialized;
        return false;
    }
    try {
        auto hash = factory.self()->create_HashAlgorithm(L"");
        hash->initialize();
        m_hash = std::move(hash);
    } catch (const std::exception&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        return false;
    }
    return true;
}

// The local factory lives only for this call; the hash object made from it is what is kept. Unlike
// the factory form, only bad_alloc maps to not_enough_memory here.
bool Hasher::initialize(const std::vector<unsigned char>& seed, std::error_code& ec)
{
    try {
        CryptoFactoryDef factory;
        factory.seed(seed.data(), seed.size());
        auto hash = factory.create_HashAlgorithm(L"");
        hash->initialize();
        m_hash = std::move(hash);
    } catch (const std::bad_alloc&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        return false;
    } catch (const std::exception&) {
        ec = crypto_error::internal_error;
        return false;
    }
    return true;
}

bool Hasher::initialize(const std::vector<unsigned char>& seed)
{
    std::error_code ignored;
    return initialize(seed, ignored);
}

std::vector<unsigned char> Hasher::hash(const void* data, std::size_t n, std::error_code& ec)
{
    if (!is_initialized()) {
        ec = crypto_error::hash_initialize_error;
        return {};
    }
    try {
        std::vector<unsigned char> digest(m_hash->get_DigestSize());
        m_hash->digest(data, n, digest.data());
        return digest;
    } catch (const std::bad_alloc&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
    } catch (const std::exception&) {
        ec = crypto_error::internal_error;
    }
    return {};
}

std::vector<unsigned char> Hasher::hash(const std::vector<unsigned char>& data, std::error_code& ec)
{
    return hash(data.data(), data.size(), ec);
}

// The input is wiped whether hashing succeeded or not.
std::vector<unsigned char> Hasher::hash(std::vector<unsigned char>&& data, std::error_code& ec)
{
    std::vector<unsigned char> digest = hash(data.data(), data.size(), ec);
    foundation::wipe(data);
    return digest;
}

std::vector<unsigned char> Hasher::hash(const std::string& text, std::error_code& ec)
{
    return hash(text.data(), text.size(), ec);
}

// 0 means either not ready or a throwing size query.
std::size_t Hasher::size() const noexcept
{
    if (!is_initialized())
        return 0;
    try {
        return m_hash->get_DigestSize();
    } catch (const std::exception&) {
        return 0;
    }
}

bool Hasher::is_initialized() const noexcept
{
    return m_hash && m_hash->is_Ready();
}
