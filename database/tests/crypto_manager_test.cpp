// The database cipher manager over the real library.

#include <gtest/gtest.h>

#include "crypto/crypto_error.h"
#include "database/crypto_manager.h"
#include "test_keys.h"

using namespace dbtest;

namespace {

std::error_code code(crypto_error e)
{
    return make_error_code(e);
}

class CryptoManager : public ::testing::Test {
protected:
    // A fatal assertion here ends only this helper, not the test that called it.
    void ready(DatabaseCryptoManager& manager, const crypto_factory& factory)
    {
        std::error_code ec;
        ASSERT_TRUE(manager.initialize(factory, ec)) << ec.message();
        ASSERT_TRUE(manager.import_container(m_keys.password, m_keys.container, ec)) << ec.message();
        ASSERT_TRUE(manager.create_encryptor(m_keys.password, ec)) << ec.message();
    }

    crypto_factory m_factory = make_factory();
    // Built from m_factory, so tests that use ready with it share one service key pair.
    service_keys m_keys = make_service(m_factory);
};

}  // namespace

TEST_F(CryptoManager, UninitialisedFactoryIsRefused)
{
    DatabaseCryptoManager manager;
    std::error_code ec;
    // A default-built factory is refused, and the manager then reports not_initialized for key and
    // encryptor calls.
    EXPECT_FALSE(manager.initialize(crypto_factory(), ec));
    EXPECT_EQ(ec, code(crypto_error::factory_not_initialized));
    EXPECT_FALSE(manager.initialized());
    ec.clear();
    EXPECT_TRUE(manager.get_public_key(ec).empty());
    EXPECT_EQ(ec, code(crypto_error::not_initialized));
    ec.clear();
    EXPECT_FALSE(manager.create_encryptor(m_keys.password, ec));
    EXPECT_EQ(ec, code(crypto_error::not_initialized));
}

TEST_F(CryptoManager, WrongPasswordAndNoKeyYet)
{
    DatabaseCryptoManager manager;
    std::error_code ec;
    ASSERT_TRUE(manager.initialize(m_factory, ec));
    EXPECT_TRUE(manager.get_public_key(ec).empty());
    // Before an import the manager cannot produce a public key.
    EXPECT_EQ(ec, code(crypto_error::not_initialized)) << "the asymmetric key holds no key before an import";
    ec.clear();
    EXPECT_FALSE(manager.import_container(L"not the password", m_keys.container, ec));
    EXPECT_EQ(ec, code(crypto_error::invalid_password));
    ec.clear();
    // Garbage container bytes report the same code as a wrong password.
    EXPECT_FALSE(manager.import_container(m_keys.password, {1, 2, 3}, ec));
    EXPECT_EQ(ec, code(crypto_error::invalid_password));
}

TEST_F(CryptoManager, WithoutCipherContext)
{
    DatabaseCryptoManager manager;
    std::error_code ec;
    ASSERT_TRUE(manager.initialize(m_factory, ec));
    struct Case {
        const char* name;
        std::function<bool(std::error_code&)> call;
    };
    // Each operation that needs an encryptor is run on a manager that has none and must fail with
    // encryptor_not_created.
    const Case cases[] = {
        {"encrypt", [&](std::error_code& e) { return !manager.encrypt({1}, e).empty(); }},
        {"decrypt", [&](std::error_code& e) { return !manager.decrypt(bytes(16), e).empty(); }},
        {"set_iv", [&](std::error_code& e) { return manager.set_iv(bytes(16), e); }},
        {"size", [&](std::error_code& e) { return manager.get_size_for_encrypted_data(5, e) != 0; }},
        {"padding", [&](std::error_code& e) { return manager.get_padding(5, e) != 0; }},
    };
    for (const auto& c : cases) {
        std::error_code e;
        EXPECT_FALSE(c.call(e)) << c.name;
        EXPECT_EQ(e, code(crypto_error::encryptor_not_created)) << c.name;
    }
}

// Block size 16: 17 bytes round up to 32 with 15 of padding; 0, 16 and 32 need no padding.
TEST_F(CryptoManager, SizesAndPadding)
{
    DatabaseCryptoManager manager;
    ready(manager, m_factory);
    ASSERT_EQ(manager.get_block_size(), 16u);
    std::error_code ec;
    EXPECT_EQ(manager.get_size_for_encrypted_data(0, ec), 0u);
    EXPECT_EQ(manager.get_size_for_encrypted_data(16, ec), 16u);
    EXPECT_EQ(manager.get_size_for_encrypted_data(17, ec), 32u);
    EXPECT_EQ(manager.get_padding(17, ec), 15u);
    EXPECT_EQ(manager.get_padding(32, ec), 0u);
    EXPECT_EQ(manager.get_padding(0, ec), 0u);
    // Encrypting nothing gives nothing and is not an error.
    EXPECT_TRUE(manager.encrypt({}, ec).empty());
    EXPECT_FALSE(ec);
    ASSERT_TRUE(manager.set_iv(bytes(manager.get_iv_size(), 0), ec));
    EXPECT_EQ(manager.encrypt(bytes(17, 1), ec).size(), 32u);
}

TEST_F(CryptoManager, DecryptOfPartialBlocksIsACode)
{
    DatabaseCryptoManager manager;
    ready(manager, m_factory);
    std::error_code iv_ec;
    ASSERT_TRUE(manager.set_iv(bytes(manager.get_iv_size(), 0), iv_ec));
    // Inputs that are not whole blocks, or empty, must fail with decrypt_failure.
    for (std::size_t size : {0u, 1u, 15u, 17u, 33u}) {
        std::error_code ec;
        EXPECT_TRUE(manager.decrypt(bytes(size, 0x5a), ec).empty()) << size;
        EXPECT_EQ(ec, code(crypto_error::decrypt_failure)) << size;
    }
    std::error_code ec;
    // Whole blocks decrypt to the same length, even though the bytes were never encrypted.
    EXPECT_EQ(manager.decrypt(bytes(32, 0x5a), ec).size(), 32u);
    EXPECT_FALSE(ec);
}

TEST_F(CryptoManager, ManagersOfTwoProcessesAgree)
{
    DatabaseCryptoManager writer;
    DatabaseCryptoManager reader;
    ready(writer, m_factory);
    // A second factory stands in for another process; the same container and password must yield
    // the same key.
    ready(reader, make_factory());
    std::error_code ec;
    const bytes iv(writer.get_iv_size(), 3);
    ASSERT_TRUE(writer.set_iv(iv, ec));
    ASSERT_TRUE(reader.set_iv(iv, ec));
    const bytes plain = text_bytes("administrators, users and disks.");
    const bytes sealed = writer.encrypt(plain, ec);
    ASSERT_FALSE(sealed.empty()) << ec.message();
    EXPECT_EQ(reader.decrypt(sealed, ec), plain);
    // Decryption works both ways, not only from writer to reader.
    EXPECT_EQ(writer.decrypt(reader.encrypt(plain, ec), ec), plain);

    // Another service container derives another key.
    const service_keys other = make_service(m_factory);
    DatabaseCryptoManager stranger;
    ASSERT_TRUE(stranger.initialize(m_factory, ec));
    ASSERT_TRUE(stranger.import_container(other.password, other.container, ec));
    ASSERT_TRUE(stranger.create_encryptor(other.password, ec));
    ASSERT_TRUE(stranger.set_iv(iv, ec));
    // The same IV and ciphertext under another container's key must not give the plain text back.
    EXPECT_NE(stranger.decrypt(sealed, ec), plain);
}

TEST_F(CryptoManager, LatestCipherContextIsUsedUntilReset)
{
    DatabaseCryptoManager manager;
    ready(manager, m_factory);
    std::error_code ec;
    // A second create_encryptor on a ready manager succeeds, and the newer context is the one
    // used.
    ASSERT_TRUE(manager.create_encryptor(m_keys.password, ec));
    ASSERT_TRUE(manager.set_iv(bytes(16, 1), ec));
    EXPECT_EQ(manager.get_iv(), bytes(16, 1));
    EXPECT_EQ(manager.encrypt(bytes(16, 2), ec).size(), 16u);

    // After reset no encryptor is left: block size reads 0 and encrypt fails with
    // encryptor_not_created.
    EXPECT_TRUE(manager.reset(ec));
    EXPECT_EQ(manager.get_block_size(), 0u);
    EXPECT_TRUE(manager.encrypt(bytes(16, 2), ec).empty());
    EXPECT_EQ(ec, code(crypto_error::encryptor_not_created));
}

TEST_F(CryptoManager, PublicKeyOfTheServiceKeyPair)
{
    DatabaseCryptoManager manager;
    ready(manager, m_factory);
    crypto_service service;
    std::error_code ec;
    ASSERT_TRUE(service.initialize(m_factory, ec));
    ASSERT_TRUE(service.import_container(m_keys.password, m_keys.container, ec));
    const bytes key = manager.get_public_key(ec);
    EXPECT_FALSE(key.empty()) << ec.message();
    // The manager's public key must match what a crypto_service gets from the same container and
    // password.
    EXPECT_EQ(key, service.get_public_key(ec));
}
