/*
 * Holds one sequence checker built from the factory under the name it is requested by, and runs
 * its test over a byte sequence loaded on each call.
 */
#include "crypto/random_checker.h"

#include <exception>
#include <new>

#include "crypto/crypto_error.h"

bool RandomChecker::initialize(const crypto_factory& factory, std::error_code& ec)
{
    if (!factory.is_initialized()) {
        ec = crypto_error::factory_not_initialized;
        return false;
    }
    try {
        m_checker = factory.self()->create_SequenceChecker(L"nist");
    } catch (const std::exception&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        return false;
    }
    return true;
}

// The seeded local factory only builds the checker; failures other than allocation report
// random_check_failed.
bool RandomChecker::initialize(const std::vector<unsigned char>& seed, std::error_code& ec)
{
    try {
        CryptoFactoryDef factory;
        factory.seed(seed.data(), seed.size());
        m_checker = factory.create_SequenceChecker(L"nist");
    } catch (const std::bad_alloc&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        return false;
    } catch (const std::exception&) {
        ec = crypto_error::random_check_failed;
        return false;
    }
    return true;
}

// Each call loads the bytes again and runs test 0. A false result without an exception sets no
// error code.
bool RandomChecker::check(const std::vector<unsigned char>& bytes, std::error_code& ec)
{
    if (!m_checker) {
        ec = crypto_error::not_initialized;
        return false;
    }
    if (bytes.empty()) {
        ec = crypto_error::sequence_empty;
        return false;
    }
    try {
        m_checker->load(bytes.data(), bytes.size());
        return m_checker->test(0);
    } catch (const std::exception&) {
        ec = crypto_error::internal_error;
        return false;
    }
}
