/*
 * Holds one random generator taken from a shared or a locally seeded factory, and fills caller
 * buffers from it.
 */
#include "crypto/randomizer.h"

#include <exception>

#include "crypto/crypto_error.h"

// Every construction failure, allocation included, reports internal_structure_not_initialized.
bool Randomizer::initialize(const crypto_factory& factory, std::error_code& ec)
{
    if (!factory.is_initialized()) {
        ec = crypto_error::factory_not_initialized;
        return false;
    }
    try {
        m_random = factory.self()->create_Random(L"");
    } catch (const std::exception&) {
        ec = crypto_error::internal_structure_not_initialized;
        return false;
    }
    return true;
}

bool Randomizer::initialize(const std::vector<unsigned char>& seed, std::error_code& ec)
{
    try {
        CryptoFactoryDef factory;
        factory.seed(seed.data(), seed.size());
        m_random = factory.create_Random(L"");
    } catch (const std::exception&) {
        ec = crypto_error::internal_structure_not_initialized;
        return false;
    }
    return true;
}

// A null buffer returns false and leaves ec untouched; a missing generator gives not_initialized.
bool Randomizer::random(void* buffer, std::size_t n, std::error_code& ec)
{
    if (buffer == nullptr)
        return false;
    if (!m_random) {
        ec = crypto_error::not_initialized;
        return false;
    }
    try {
        m_random->generate(buffer, n);
    } catch (const std::exception&) {
        ec = crypto_error::generate_random_error;
        return false;
    }
    return true;
}
