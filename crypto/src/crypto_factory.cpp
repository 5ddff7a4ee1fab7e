/*
 * Owns a library factory seeded from caller bytes and records whether it could produce a random
 * generator. Moves hand over both the factory and that flag.
 */
#include "crypto/crypto_factory.h"

#include <exception>
#include <utility>

#include "foundation/secret.h"

// std::exchange leaves the source unchecked as well as empty.
crypto_factory::crypto_factory(crypto_factory&& other) noexcept
    : m_factory(std::move(other.m_factory)), m_checked(std::exchange(other.m_checked, false))
{}

crypto_factory& crypto_factory::operator=(crypto_factory&& other) noexcept
{
    if (this != &other) {
        m_factory = std::move(other.m_factory);
        m_checked = std::exchange(other.m_checked, false);
    }
    return *this;
}

// A generator is made at once so that an unusable seed fails here. On a throw, the half-made
// factory is dropped. check then repeats the creation and sets the flag.
bool crypto_factory::initialize(const void* seed, std::size_t n)
{
    try {
        m_factory = std::make_shared<CryptoFactoryDef>();
        m_factory->seed(seed, n);
        m_factory->create_Random(L"");
    } catch (const std::exception&) {
        m_factory.reset();
        return false;
    }
    return check();
}

bool crypto_factory::initialize(const std::vector<unsigned char>& seed)
{
    return initialize(seed.data(), seed.size());
}

// The caller's seed is wiped after use, whatever the outcome.
bool crypto_factory::initialize(std::vector<unsigned char>&& seed)
{
    const bool ok = initialize(seed.data(), seed.size());
    foundation::wipe(seed);
    return ok;
}

bool crypto_factory::check()
{
    if (!m_factory)
        return false;
    try {
        m_factory->create_Random(L"");
    } catch (const std::exception&) {
        return false;
    }
    m_checked = true;
    return true;
}
