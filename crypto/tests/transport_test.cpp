/*
 * Checks the encryptor that seals data to a recipient's public key, its length-prefix framing, the
 * key manager's initialisation and password containers, and how secret_key moves its bytes. A
 * sender is initialised on the suite's shared factory, imports the recipient's public key, gets
 * the wrapped key from prepare_encrypt and then encrypts. The recipient, built over a key pair,
 * calls prepare_decrypt with the same IV and wrap, then decrypts. Each step before its set-up
 * reports an error code instead of output.
 */
#include <functional>

#include <gtest/gtest.h>

#include "crypto/asymmetric_encryptor.h"
#include "crypto/key_manager.h"
#include "crypto/secret_key.h"
#include "test_support.h"

namespace crypto_test {
namespace {

class KeyTransport : public FactoryTest {
protected:
    // The daemon's key pair, as the database keeps it.
    static std::shared_ptr<AsymmetcricEncrypterBase> key_pair()
    {
        // Each call builds a new object; AnotherPairOrAnAlteredWrapFails relies on two calls
        // giving different pairs, since the stranger must fail to open the recipient's wrap.
        auto pair = factory().self()->create_AsymmetricEncrypter(L"");
        pair->reset();
        return pair;
    }

    static Bytes public_key(asymmetric_encryptor& encryptor)
    {
        std::error_code ec;
        // The code is dropped; on failure the key comes back empty (see
        // StepsBeforeSetUpReportCodes), so callers compare bytes.
        return encryptor.get_public_key(ec);
    }

    // All three fields are needed to open the data: the IV and wrap go to prepare_decrypt, and
    // data goes to decrypt.
    struct Sealed {
        Bytes iv;
        Bytes wrapped;
        Bytes data;
    };

    static Sealed seal(const Bytes& recipient, const Bytes& data)
    {
        asymmetric_encryptor sender;
        std::error_code ec;
        EXPECT_TRUE(sender.initialize(factory(), ec));
        EXPECT_TRUE(sender.import_public_key(recipient, ec));
        // A fixed 16-byte IV; the recipient must be handed this same one, which the fixed value
        // makes repeatable.
        Sealed sealed{Bytes(16, 0x3c), {}, {}};
        sealed.wrapped = sender.prepare_encrypt(sealed.iv, ec);
        sealed.data = sender.encrypt(data, ec);
        // Checked once after both steps; initialisation and import are checked by their own return
        // values above.
        EXPECT_FALSE(ec);
        return sealed;
    }
};

class KeyTransportData : public KeyTransport, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(KeyTransportData, OpensWithTheRecipientsPair)
{
    asymmetric_encryptor recipient(key_pair());
    std::error_code ec;
    ASSERT_TRUE(recipient.initialize(factory(), ec));
    Bytes data(GetParam());
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);

    const Sealed sealed = seal(public_key(recipient), data);
    // wrap adds a 4-byte length prefix before padding to 16: 13 bytes become 17 and then 32, 12
    // become exactly 16, and 0 still gives one block of 16.
    EXPECT_EQ(sealed.data.size(), (4 + GetParam() + 15) / 16 * 16);
    ASSERT_TRUE(recipient.prepare_decrypt(sealed.iv, sealed.wrapped, ec));
    EXPECT_EQ(recipient.decrypt(sealed.data, ec), data);
    EXPECT_FALSE(ec);
}

// 12 and 13 sit on either side of the block boundary once the prefix is added; 0 checks an empty
// payload.
INSTANTIATE_TEST_SUITE_P(Sizes, KeyTransportData, ::testing::Values(0u, 1u, 12u, 13u, 100u, 4096u));

TEST_F(KeyTransport, AnotherPairOrAnAlteredWrapFails)
{
    asymmetric_encryptor recipient(key_pair());
    asymmetric_encryptor stranger(key_pair());
    std::error_code ec;
    ASSERT_TRUE(recipient.initialize(factory(), ec));
    ASSERT_TRUE(stranger.initialize(factory(), ec));
    const Sealed sealed = seal(public_key(recipient), bytes_of("disk key and parameter"));

    struct Case {
        const char* name;
        asymmetric_encryptor* who;
        Bytes wrapped;
    };
    Bytes flipped = sealed.wrapped;
    flipped.back() ^= 1;
    Bytes other_ephemeral = sealed.wrapped;
    // Alters a byte near the start of the wrap, where the flip above alters its last byte, so both
    // ends are covered.
    other_ephemeral[5] ^= 0x40;
    Case cases[] = {
        {"wrong pair", &stranger, sealed.wrapped},
        {"flipped wrap", &recipient, flipped},
        {"other ephemeral key", &recipient, other_ephemeral},
        {"truncated", &recipient, Bytes(sealed.wrapped.begin(), sealed.wrapped.end() - 8)},
        {"empty", &recipient, {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code e;
        // A fresh code per case, so a code left by one case cannot pass the next.
        EXPECT_FALSE(c.who->prepare_decrypt(sealed.iv, c.wrapped, e));
        // Every refusal reports the same code, so a caller cannot tell a wrong pair from a damaged
        // wrap.
        EXPECT_EQ(e, code(crypto_error::encryptor_not_created));
    }
}

TEST_F(KeyTransport, MalformedCiphertextIsACode)
{
    asymmetric_encryptor recipient(key_pair());
    std::error_code ec;
    ASSERT_TRUE(recipient.initialize(factory(), ec));
    const Sealed sealed = seal(public_key(recipient), bytes_of("data"));
    ASSERT_TRUE(recipient.prepare_decrypt(sealed.iv, sealed.wrapped, ec));
    // 17 bytes is not a whole number of 16-byte blocks, so decryption fails outright.
    EXPECT_TRUE(recipient.decrypt(Bytes(17, 1), ec).empty());
    EXPECT_EQ(ec, code(crypto_error::decrypt_failure));
    // A wrong prefix cannot make it read past the buffer.
    ec.clear();
    // Garbage decrypts to 32 bytes whose prefix is arbitrary; unwrap clamps it to the 28 bytes
    // after the prefix, as in the "prefix beyond the end" case.
    EXPECT_EQ(recipient.decrypt(Bytes(32, 0xee), ec).size(), 28u);
    EXPECT_FALSE(ec);
}

TEST_F(KeyTransport, StepsBeforeSetUpReportCodes)
{
    std::error_code ec;
    asymmetric_encryptor empty;
    EXPECT_FALSE(empty.is_initialized());
    // The size query gives 0 before initialisation rather than reporting an error.
    EXPECT_EQ(empty.get_encrypted_data_size(13), 0u);
    EXPECT_TRUE(empty.get_public_key(ec).empty());
    EXPECT_EQ(ec, code(crypto_error::not_initialized));
    ec.clear();
    EXPECT_TRUE(empty.encrypt(Bytes(3, 1), ec).empty());
    EXPECT_EQ(ec, code(crypto_error::not_initialized));
    ec.clear();
    // A default-constructed factory has not been initialised, and the encryptor refuses it.
    EXPECT_FALSE(empty.initialize(crypto_factory(), ec));
    EXPECT_EQ(ec, code(crypto_error::factory_not_initialized));

    ec.clear();
    asymmetric_encryptor sender;
    ASSERT_TRUE(sender.initialize(factory(), ec));
    EXPECT_TRUE(sender.encrypt(Bytes(3, 1), ec).empty());
    // Initialised but with no key imported or prepared, both directions report
    // encryptor_not_created.
    EXPECT_EQ(ec, code(crypto_error::encryptor_not_created));
    ec.clear();
    EXPECT_TRUE(sender.decrypt(Bytes(16, 1), ec).empty());
    EXPECT_EQ(ec, code(crypto_error::encryptor_not_created));
    ec.clear();
    // 31 bytes are refused as a public key.
    EXPECT_FALSE(sender.import_public_key(Bytes(31, 9), ec));
    EXPECT_EQ(ec, code(crypto_error::import_public_key_error));
}

TEST_F(KeyTransport, KeepsTheKeyPairItWasBuiltOver)
{
    auto pair = key_pair();
    const Bytes before = pair->export_PublicKey(false);
    asymmetric_encryptor encryptor(pair);
    std::error_code ec;
    ASSERT_TRUE(encryptor.initialize(factory(), ec));
    EXPECT_EQ(public_key(encryptor), before);

    asymmetric_encryptor moved;
    moved = std::move(encryptor);
    EXPECT_EQ(public_key(moved), before);
    // The moved-from encryptor is left uninitialised.
    EXPECT_FALSE(encryptor.is_initialized());
}

TEST_F(KeyTransport, EncryptedSizeRoundsUp)
{
    asymmetric_encryptor encryptor;
    std::error_code ec;
    ASSERT_TRUE(encryptor.initialize(factory(), ec));
    // A plain round-up to 16 with 0 staying 0; unlike encrypt's output, no 4-byte prefix is
    // counted here.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 16}, {12, 16}, {13, 16}, {16, 16}, {17, 32}};
    for (auto [n, expected] : cases)
        EXPECT_EQ(encryptor.get_encrypted_data_size(n), expected) << n;
}

TEST(LengthPrefix, WrapAndUnwrap)
{
    // The prefix is four bytes, least significant first: 3 becomes 3,0,0,0.
    EXPECT_EQ(asymmetric_encryptor::wrap(bytes_of("abc")), (Bytes{3, 0, 0, 0, 'a', 'b', 'c'}));
    EXPECT_EQ(asymmetric_encryptor::wrap({}), (Bytes{0, 0, 0, 0}));
    struct Case {
        const char* name;
        Bytes in;
        Bytes out;
    };
    // The prefix says 100 but only 20 bytes follow; unwrap returns those 20.
    Bytes long_prefix{100, 0, 0, 0};
    long_prefix.insert(long_prefix.end(), 20, 0x5a);
    const Case cases[] = {
        {"three bytes", {1, 0, 0}, {}},
        {"empty", {}, {}},
        {"exact", {2, 0, 0, 0, 8, 9}, {8, 9}},
        {"padding after", {1, 0, 0, 0, 8, 9, 0, 0}, {8}},
        {"prefix beyond the end", long_prefix, Bytes(20, 0x5a)},
        {"huge prefix", {0xff, 0xff, 0xff, 0xff, 1}, {1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(asymmetric_encryptor::unwrap(c.in), c.out) << c.name;
}

class KeyManager : public FactoryTest {};

TEST_F(KeyManager, RawKeyFormsSetTheKeyAndOnlyReadTheBytes)
{
    // 32 bytes, the only length the library accepts (see the 16-byte case in the next test).
    const Bytes raw(32, 0x42);
    struct Case {
        const char* name;
        std::function<bool(key_manager&)> init;
    };
    const Case cases[] = {
        {"pointer", [&](key_manager& m) { return m.initialize(factory(), raw.data(), raw.size()); }},
        {"vector", [&](key_manager& m) { return m.initialize(factory(), raw); }},
        {"moved vector",
         [&](key_manager& m) {
             Bytes copy = raw;
             const bool ok = m.initialize(factory(), std::move(copy));
             // The test requires a moved-in vector to keep its bytes: initialize only reads them.
             EXPECT_EQ(copy, raw);
             return ok;
         }},
        {"secret key", [&](key_manager& m) { return m.initialize(factory(), secret_key(Bytes(raw))); }},
        {"seed and key", [&](key_manager& m) { return m.initialize(util::get_init_vector(), raw); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        key_manager manager;
        ASSERT_TRUE(c.init(manager));
        std::error_code ec;
        EXPECT_EQ(manager.extract_key(ec).bytes(), raw);
        const Bytes container = manager.export_key(L"pw", ec);
        // A container exported under a password gives back the same raw key with that password.
        EXPECT_EQ(manager.extract_raw_key(L"pw", container, ec), raw);
        EXPECT_FALSE(ec);
    }
}

TEST_F(KeyManager, RefusedInitialisationLeavesItAsItWas)
{
    key_manager manager;
    ASSERT_TRUE(manager.initialize(factory()));
    std::error_code ec;
    const Bytes key = manager.extract_key(ec).bytes();
    const Bytes raw(32, 1);
    EXPECT_FALSE(manager.initialize(factory(), nullptr, 32));
    EXPECT_FALSE(manager.initialize(factory(), raw.data(), 0));
    EXPECT_FALSE(manager.initialize(crypto_factory(), raw));
    // None of these four refusals touches the key set above: a null pointer, a zero length, or an
    // uninitialised factory.
    EXPECT_FALSE(manager.initialize(crypto_factory()));
    EXPECT_TRUE(manager.is_initialized());
    EXPECT_EQ(manager.extract_key(ec).bytes(), key);
    // A key the library cannot take (not 32 bytes) is a library failure.
    EXPECT_FALSE(manager.initialize(factory(), Bytes(16, 1)));
    // Unlike the refusals above, a key the library rejects leaves the manager uninitialised.
    EXPECT_FALSE(manager.is_initialized());
}

TEST_F(KeyManager, ContainerRoundTripAndItsCodes)
{
    std::error_code ec;
    key_manager empty;
    EXPECT_TRUE(empty.export_key(L"pw", ec).empty());
    EXPECT_EQ(ec, code(crypto_error::not_initialized));
    ec.clear();
    EXPECT_TRUE(empty.extract_raw_key(L"pw", Bytes(10, 1), ec).empty());
    EXPECT_EQ(ec, code(crypto_error::not_initialized));
    ec.clear();
    EXPECT_TRUE(empty.extract_key(ec).empty());
    EXPECT_EQ(ec, code(crypto_error::not_initialized));

    key_manager owner;
    ASSERT_TRUE(owner.initialize(factory()));
    const Bytes container = owner.export_key(L"pw");
    key_manager other;
    // Seeded without a key argument, so it holds a key of its own, distinct from the owner's.
    ASSERT_TRUE(other.initialize(util::get_init_vector()));
    ec.clear();
    EXPECT_FALSE(other.import_key(L"wrong", container, ec));
    EXPECT_EQ(ec, code(crypto_error::invalid_password));
    ec.clear();
    EXPECT_TRUE(other.extract_key(L"wrong", container, ec).empty());
    // A wrong password fails with invalid_password and leaves the manager's own key in place.
    EXPECT_EQ(ec, code(crypto_error::invalid_password));
    ec.clear();
    const Bytes own_key = other.extract_key(ec).bytes();
    ASSERT_TRUE(other.import_key(L"pw", container, ec));
    // A successful import replaces the manager's key with the container's.
    EXPECT_NE(own_key, other.extract_key(ec).bytes());
    EXPECT_EQ(other.extract_key(ec).bytes(), owner.extract_key(ec).bytes());
    EXPECT_FALSE(ec);
}

TEST(SecretKey, TakesTheBytesOverAndLeavesNothingBehind)
{
    Bytes source(32, 0x77);
    secret_key key(std::move(source));
    EXPECT_TRUE(source.empty());
    // Zero capacity shows the buffer itself was taken over, not copied and cleared.
    EXPECT_EQ(source.capacity(), 0u);
    EXPECT_EQ(key.bytes(), Bytes(32, 0x77));

    secret_key moved(std::move(key));
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(moved.size(), 32u);
    secret_key assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_TRUE(static_cast<bool>(assigned));
    assigned.clear();
    // The bool conversion tracks whether bytes are held; clear empties it.
    EXPECT_FALSE(static_cast<bool>(assigned));
}

}  // namespace
}  // namespace crypto_test
