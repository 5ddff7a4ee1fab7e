/*
 * Tests crypto_service, which reports through std::error_code and, in some overloads, through
 * exceptions. The fixture's make_ready runs the steps that encrypt and decrypt start from:
 * initialise from the factory and set an additional private parameter. It then imports a peer's
 * exported key material, creates the encryptor by name and sets a 16-byte IV. Further tests check
 * block rounding and the codes for malformed ciphertext and for calls made before an encryptor
 * exists. Others check that failed calls leave earlier state in place and that the public key
 * given out matches the pair in the exported container.
 */
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "crypto/crypto_service.h"
#include "test_support.h"

namespace crypto_test {
namespace {

class CryptoService : public FactoryTest {
protected:
    // A service with a cipher context and an IV, as after a handshake.
    void make_ready(crypto_service& service)
    {
        std::error_code ec;
        crypto_service peer;
        ASSERT_TRUE(peer.initialize(factory(), ec));
        // The peer opens with a single zero byte; what it then exports is what the service imports
        // below.
        ASSERT_TRUE(peer.import_key_material(Bytes{0}, ec));
        ASSERT_TRUE(service.initialize(factory(), ec));
        ASSERT_TRUE(service.set_additional_private_parameter(Bytes(32, 0x11), ec));
        ASSERT_TRUE(service.import_key_material(peer.export_key_material(), ec));
        ASSERT_TRUE(service.create_encryptor(L"name", ec));
        ASSERT_TRUE(service.set_iv(Bytes(16, 0x24), ec));
        ASSERT_TRUE(service.ready());
    }
};

// Holds a plaintext length, the expected ciphertext length, and the padding get_padding should
// report for it.
struct SizeCase {
    std::size_t plaintext;
    std::size_t ciphertext;
    std::size_t padding;
};

class EncryptSize : public CryptoService, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(EncryptSize, RoundsUpToTheBlock)
{
    crypto_service service;
    // ASSERT_* inside make_ready returns only from that helper, so the call is wrapped in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_NO_FATAL_FAILURE(make_ready(service));
    std::error_code ec;
    // Sizes round up to the 16-byte block: 17 gives 32 with 15 bytes of padding, 16 stays 16 with
    // none, and 0 stays 0.
    EXPECT_EQ(service.get_size_for_encrypted_data(GetParam().plaintext, ec), GetParam().ciphertext);
    EXPECT_EQ(service.get_padding(GetParam().plaintext, ec), GetParam().padding);
    const Bytes plain(GetParam().plaintext, 0x61);
    const Bytes sealed = service.encrypt(plain, ec);
    EXPECT_EQ(sealed.size(), GetParam().ciphertext);
    EXPECT_FALSE(ec);

    // The same IV for every call: equal plaintexts give equal ciphertexts,
    // and decryption returns the padding with the data.
    EXPECT_EQ(service.encrypt(plain, ec), sealed);
    // Decryption returns the whole padded block. The expected plaintext is therefore the input
    // extended with zero bytes to the ciphertext length.
    Bytes padded = plain;
    padded.resize(GetParam().ciphertext, 0);
    EXPECT_EQ(service.decrypt(sealed, ec), padded);
    EXPECT_FALSE(ec);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EncryptSize,
                         ::testing::Values(SizeCase{0, 0, 0}, SizeCase{1, 16, 15}, SizeCase{15, 16, 1},
                                           SizeCase{16, 16, 0}, SizeCase{17, 32, 15}, SizeCase{4096, 4096, 0}));

class DecryptLength : public CryptoService, public ::testing::WithParamInterface<std::size_t> {};

// Malformed bytes from a peer are a code, never an exception.
TEST_P(DecryptLength, NonMultipleOfTheBlockIsACode)
{
    crypto_service service;
    ASSERT_NO_FATAL_FAILURE(make_ready(service));
    std::error_code ec;
    const std::size_t n = GetParam();
    const Bytes out = service.decrypt(Bytes(n, 0x11), ec);
    // Only whole blocks decrypt: 0 gives an empty result with no code and 32 gives 32 bytes, while
    // 17 gives an empty result and decrypt_failure.
    if (n % 16 == 0) {
        EXPECT_EQ(out.size(), n);
        EXPECT_FALSE(ec);
    } else {
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(ec, code(crypto_error::decrypt_failure));
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, DecryptLength, ::testing::Values(0u, 1u, 15u, 16u, 17u, 31u, 32u));

TEST_F(CryptoService, WithoutCipherContextReports514)
{
    crypto_service service;
    std::error_code ec;
    ASSERT_TRUE(service.initialize(factory(), ec));
    struct Step {
        const char* name;
        std::function<void(std::error_code&)> run;
    };
    // Every step runs before create_encryptor, so each must fail with encryptor_not_created (514)
    // and an empty or zero result.
    const Step steps[] = {
        {"set_iv", [&](std::error_code& e) { EXPECT_FALSE(service.set_iv(Bytes(16, 1), e)); }},
        {"size", [&](std::error_code& e) { EXPECT_EQ(service.get_size_for_encrypted_data(5, e), 0u); }},
        {"padding", [&](std::error_code& e) { EXPECT_EQ(service.get_padding(5, e), 0u); }},
        {"encrypt", [&](std::error_code& e) { EXPECT_TRUE(service.encrypt(Bytes(5, 1), e).empty()); }},
        {"decrypt", [&](std::error_code& e) { EXPECT_TRUE(service.decrypt(Bytes(16, 1), e).empty()); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // A fresh code for each step keeps one step's result from satisfying the next step's
        // check.
        std::error_code e;
        step.run(e);
        EXPECT_EQ(e, code(crypto_error::encryptor_not_created));
    }
    // get_iv_size has no code to report through and answers 0.
    EXPECT_EQ(service.get_iv_size(), 0u);

    // The throwing overloads carry text. The Bytes form uses the category's message for
    // encryptor_not_created, while the pointer form uses a different text.
    try {
        service.set_iv(Bytes(16, 1));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Encryptor not created");
    }
    try {
        service.set_iv(Bytes(16, 1).data(), 16);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cryptographer not created");
    }
    // get_iv() has no error-code overload and throws instead.
    EXPECT_THROW(service.get_iv(), std::runtime_error);
}

TEST_F(CryptoService, IvIsTheCiphersAndABadOneIsRefused)
{
    crypto_service service;
    ASSERT_NO_FATAL_FAILURE(make_ready(service));
    std::error_code ec;
    EXPECT_EQ(service.get_iv_size(), 16u);
    EXPECT_EQ(service.get_iv(), Bytes(16, 0x24));
    // A 15-byte IV is refused with set_iv_error, and the IV already set stays in place.
    EXPECT_FALSE(service.set_iv(Bytes(15, 1), ec));
    EXPECT_EQ(ec, code(crypto_error::set_iv_error));
    EXPECT_EQ(service.get_iv(), Bytes(16, 0x24));
    // The pointer form throws on a null pointer rather than reporting a code.
    EXPECT_THROW(service.set_iv(nullptr, 16), std::exception);
}

TEST_F(CryptoService, UninitialisedFactoryLeavesTheStateAsItWas)
{
    crypto_service service;
    ASSERT_NO_FATAL_FAILURE(make_ready(service));
    std::error_code ec;
    const Bytes public_key = service.get_public_key(ec);
    // A failed re-initialisation from an unseeded factory leaves the service ready and
    // initialised, with the same public key.
    EXPECT_FALSE(service.initialize(crypto_factory(), ec));
    EXPECT_EQ(ec, code(crypto_error::factory_not_initialized));
    EXPECT_TRUE(service.ready());
    EXPECT_TRUE(service.initialized());
    std::error_code again;
    EXPECT_EQ(service.get_public_key(again), public_key);
}

// The public key handed out must be the one of the pair that the exported
// container holds, through resets and forced resets alike.
TEST_F(CryptoService, PublicKeyBelongsToTheExportedPair)
{
    crypto_service service;
    std::error_code ec;
    ASSERT_TRUE(service.initialize(factory(), ec));
    // Reads the public key back by importing the container into a separate service, which shows
    // what the container actually holds.
    auto public_key_of = [&](const Bytes& container) {
        crypto_service reader;
        EXPECT_TRUE(reader.initialize(factory(), ec));
        EXPECT_TRUE(reader.import_container(L"pw", container, ec));
        return reader.get_public_key(ec);
    };
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"initialised", [] {}},
        {"reset", [&] { EXPECT_TRUE(service.reset(ec)); }},
        {"forced reset", [&] { service.force_reset(); }},
        {"initialised again", [&] { EXPECT_TRUE(service.initialize(factory(), ec)); }},
    };
    // It starts empty, so the first step's inequality holds for any 32-byte key.
    Bytes previous;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        ASSERT_TRUE(service.initialized());
        const Bytes public_key = service.get_public_key(ec);
        ASSERT_EQ(public_key.size(), 32u);
        // Each step, including a plain reset, must produce a new pair.
        EXPECT_NE(public_key, previous);
        EXPECT_EQ(public_key_of(service.export_container(L"pw", ec)), public_key);
        previous = public_key;
    }
    EXPECT_FALSE(ec);
}

TEST_F(CryptoService, ForcedResetWithoutFactoryLeavesItUninitialised)
{
    crypto_service service;
    // With no factory ever given, the service stays uninitialised after force_reset, and
    // public-key requests fail with not_initialized.
    service.force_reset();
    EXPECT_FALSE(service.initialized());
    std::error_code ec;
    EXPECT_TRUE(service.get_public_key(ec).empty());
    EXPECT_EQ(ec, code(crypto_error::not_initialized));
}

TEST_F(CryptoService, MoveTakesEverythingOver)
{
    crypto_service service;
    ASSERT_NO_FATAL_FAILURE(make_ready(service));
    std::error_code ec;
    // Its result is not checked; what matters is that the material exported next survives the
    // move.
    service.import_key_material(Bytes{0}, ec);
    const Bytes material = service.export_key_material();
    crypto_service moved(std::move(service));
    EXPECT_TRUE(moved.ready());
    EXPECT_TRUE(moved.initialized());
    EXPECT_EQ(moved.export_key_material(), material);
    // The moved-from service is neither ready nor initialised and has no key material. random() on
    // it then fails with create_random_algorithm_error.
    EXPECT_FALSE(service.ready());
    EXPECT_FALSE(service.initialized());
    EXPECT_TRUE(service.export_key_material().empty());
    EXPECT_TRUE(service.random(8, ec).empty());
    EXPECT_EQ(ec, code(crypto_error::create_random_algorithm_error));
}

TEST_F(CryptoService, RandomAndHash)
{
    crypto_service service;
    std::error_code ec;
    // Before initialisation the code overload reports hash_initialize_error, while the random
    // overload without a code throws.
    EXPECT_TRUE(service.hash(bytes_of("abc"), ec).empty());
    EXPECT_EQ(ec, code(crypto_error::hash_initialize_error));
    EXPECT_THROW(service.random(8), std::exception);

    ec.clear();
    ASSERT_TRUE(service.initialize(util::get_init_vector(), ec));
    EXPECT_EQ(service.random(24, ec).size(), 24u);
    EXPECT_EQ(service.random(24).size(), 24u);
    // A zero-length request yields an empty vector.
    EXPECT_TRUE(service.random(0, ec).empty());
    ec = code(crypto_error::iv_empty);
    // A null buffer is refused, and the code already in ec is left unchanged.
    EXPECT_FALSE(service.random(nullptr, 8, ec));
    EXPECT_EQ(ec, code(crypto_error::iv_empty));
    ec.clear();
    EXPECT_EQ(service.hash(bytes_of("abc"), ec),
              from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace crypto_test
