// Packed key containers with real keys: packed for the daemon's public key,
// opened only with its key pair, and never an exception for bad bytes.

#include <gtest/gtest.h>

#include "crypto/asymmetric_encryptor.h"
#include "crypto/crypto_error.h"
#include "cryptolib/random_count.h"
#include "database/datastore.h"
#include "test_keys.h"

using namespace dbtest;

namespace {

class PackedContainer : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::error_code ec;
        // initialize must come before import_container, which gives the daemon its key pair from
        // the service's password and container. A fatal assertion here stops the test before its
        // body runs.
        ASSERT_TRUE(m_daemon.initialize(m_factory, ec));
        ASSERT_TRUE(m_daemon.import_container(m_keys.password, m_keys.container, ec)) << ec.message();
    }

    // What the container maker of the tools does with the daemon's public key.
    bytes pack(const bytes& key, const bytes& parameter)
    {
        // EXPECT rather than ASSERT is used throughout this helper, because gtest's ASSERT macros
        // return from the enclosing function and so compile only in functions that return void. A
        // failure is recorded, and the bytes are still returned.
        std::error_code ec;
        asymmetric_encryptor sender;
        EXPECT_TRUE(sender.initialize(m_factory, ec)) << ec.message();
        // The sender holds only the daemon's public key. Both calls share ec, so a failing
        // get_public_key shows up as a failing import.
        EXPECT_TRUE(sender.import_public_key(m_daemon.get_public_key(ec), ec)) << ec.message();
        Container::Datastore store;
        store.service.key_container = text_bytes("user key container");
        store.service.symmetric_container = text_bytes("user symmetric container");
        store.keystore.key_material = key;
        store.keystore.parameter = parameter;
        // On failure pack sets ec and returns empty bytes, as PackingFailsWithoutARecipient shows.
        // The service containers set above are packed as given, not sealed.
        bytes packed = store.pack(sender, ec);
        EXPECT_FALSE(ec) << ec.message();
        return packed;
    }

    // What the daemon does with a container file.
    bool unpack(DatabaseCryptoManager& owner, const bytes& packed, Container::Datastore& store, std::error_code& ec)
    {
        // The cipher taken from the owner has to be initialized with the owner's factory before
        // store.unpack can use it. A failed initialize returns false with its code in ec, without
        // touching store.
        asymmetric_encryptor cipher = owner.get_cipher();
        if (!cipher.initialize(owner.get_factory(), ec))
            return false;
        return store.unpack(cipher, packed, ec);
    }

    crypto_factory m_factory = make_factory();
    // m_keys is built from m_factory. This works only because members are initialized in
    // declaration order and m_factory is declared first.
    service_keys m_keys = make_service(m_factory);
    DatabaseCryptoManager m_daemon;
    const bytes m_disk_key = bytes(32, 0x4b);
    const bytes m_parameter = text_bytes("additional private parameter");
};

}  // namespace

// A successful unpack restores every field that pack was given, and it also records the IV it
// found in item 3.
TEST_F(PackedContainer, OpensWithTheDaemonKeyPair)
{
    const bytes packed = pack(m_disk_key, m_parameter);
    // items_of splits the packed list into its items. Five are expected: 0 is the sealed keystore,
    // 1 and 2 are the service containers stored as given, 3 is the 16-byte IV and 4 is the wrapped
    // key.
    const auto items = items_of(packed);
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[1], text_bytes("user key container"));
    EXPECT_EQ(items[2], text_bytes("user symmetric container"));
    EXPECT_EQ(items[3].size(), 16u);

    Container::Datastore store;
    std::error_code ec;
    ASSERT_TRUE(unpack(m_daemon, packed, store, ec)) << ec.message();
    EXPECT_FALSE(ec);
    EXPECT_EQ(store.keystore.key_material, m_disk_key);
    EXPECT_EQ(store.keystore.parameter, m_parameter);
    EXPECT_EQ(store.service.key_container, text_bytes("user key container"));
    EXPECT_EQ(store.service.symmetric_container, text_bytes("user symmetric container"));
    EXPECT_EQ(store.ephemeral.iv, items[3]);
}

// Packing the same key and parameter twice must give a different IV, wrapped key and sealed
// keystore each time. Both results must still open to the same key material.
TEST_F(PackedContainer, EveryPackingIsFresh)
{
    const bytes first = pack(m_disk_key, m_parameter);
    const bytes second = pack(m_disk_key, m_parameter);
    EXPECT_NE(items_of(first)[3], items_of(second)[3]);
    EXPECT_NE(items_of(first)[4], items_of(second)[4]);
    EXPECT_NE(items_of(first)[0], items_of(second)[0]);
    for (const bytes* packed : {&first, &second}) {
        Container::Datastore store;
        std::error_code ec;
        ASSERT_TRUE(unpack(m_daemon, *packed, store, ec)) << ec.message();
        EXPECT_EQ(store.keystore.key_material, m_disk_key);
    }
}

// The container's IV (16 bytes) and the ephemeral X25519 key (32 bytes)
// that wraps its data key for the daemon: each drawn from the sender's
// factory, whose generator holds what its program seeded it with, on top
// of the system's entropy.
TEST_F(PackedContainer, ItsIvAndWrappingKeyAreDrawnFromTheFactorysGenerator)
{
    std::error_code ec;
    asymmetric_encryptor sender;
    ASSERT_TRUE(sender.initialize(m_factory, ec)) << ec.message();
    ASSERT_TRUE(sender.import_public_key(m_daemon.get_public_key(ec), ec)) << ec.message();
    Container::Datastore store;
    store.keystore.key_material = m_disk_key;
    store.keystore.parameter = m_parameter;

    // random_bytes_drawn counts the bytes taken from the generator, so the difference across pack
    // is what pack alone drew. That is 16 for the IV plus 32 for the ephemeral key, or 48 in all;
    // any extra or missing draw fails the test.
    const std::uint64_t before = cryptolib::random_bytes_drawn();
    const bytes packed = store.pack(sender, ec);
    const std::uint64_t drawn = cryptolib::random_bytes_drawn() - before;
    // An empty result means pack failed. The count is then meaningless, so the test stops here and
    // prints ec.
    ASSERT_FALSE(packed.empty()) << ec.message();
    EXPECT_EQ(drawn, 16u + 32u);
}

// A second service from make_service gives a separate key pair. A container packed for m_daemon's
// public key must fail to open with it, reporting encryptor_not_created.
TEST_F(PackedContainer, AnotherKeyPairCannotOpenIt)
{
    const service_keys other = make_service(m_factory);
    DatabaseCryptoManager stranger;
    std::error_code ec;
    ASSERT_TRUE(stranger.initialize(m_factory, ec));
    ASSERT_TRUE(stranger.import_container(other.password, other.container, ec));

    Container::Datastore store;
    EXPECT_FALSE(unpack(stranger, pack(m_disk_key, m_parameter), store, ec));
    EXPECT_EQ(ec, make_error_code(crypto_error::encryptor_not_created));
    // store.keystore tests false afterwards, so a failed open leaves no key material in the store.
    EXPECT_FALSE(store.keystore);
}

TEST_F(PackedContainer, MalformedBytesGiveACodeNotAnException)
{
    const bytes good = pack(m_disk_key, m_parameter);
    const auto items = items_of(good);
    // with copies the good items, replaces the item at one index and re-lists them, so each case
    // damages exactly one item while the rest stay valid.
    auto with = [&](std::size_t index, bytes item) {
        auto changed = items;
        changed[index] = std::move(item);
        return list_of(changed);
    };
    bytes sealed_flipped = items[0];
    // Flipping one bit at a fixed position keeps the sealed keystore's length, so only its content
    // is wrong.
    sealed_flipped[1] ^= 0x80;
    bytes wrapped_flipped = items[4];
    wrapped_flipped[wrapped_flipped.size() / 2] ^= 0x01;
    // The 300 bytes come from a fixed formula, which keeps the garbage the same on every run so
    // that a failure repeats.
    bytes random_bytes(300);
    for (std::size_t i = 0; i < random_bytes.size(); ++i)
        random_bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    auto four = items;
    // Dropping the last item removes the wrapped key and leaves a well-formed list of four items.
    four.pop_back();

    const auto decrypt_failure = make_error_code(crypto_error::decrypt_failure);
    const auto not_created = make_error_code(crypto_error::encryptor_not_created);
    struct Case {
        const char* name;
        bytes packed;
        std::error_code expected;
    };
    // Damage to the list itself or to the sealed keystore gives decrypt_failure. An empty or
    // damaged wrapped key, or an empty IV, gives encryptor_not_created.
    const Case cases[] = {
        {"empty", {}, decrypt_failure},
        {"garbage", random_bytes, decrypt_failure},
        {"four items", list_of(four), decrypt_failure},
        {"cut short", bytes(good.begin(), good.end() - 1), decrypt_failure},
        {"sealed keystore damaged", with(0, sealed_flipped), decrypt_failure},
        {"sealed keystore empty", with(0, {}), decrypt_failure},
        {"sealed keystore not whole blocks", with(0, bytes(items[0].begin(), items[0].end() - 1)), decrypt_failure},
        {"sealed keystore of garbage", with(0, bytes(items[0].size(), 0x33)), decrypt_failure},
        {"wrapped key damaged", with(4, wrapped_flipped), not_created},
        {"wrapped key empty", with(4, {}), not_created},
        {"iv empty", with(3, {}), not_created},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Container::Datastore store;
        std::error_code ec;
        // opened starts true, so if unpack throws before assigning, EXPECT_FALSE still fails.
        // EXPECT_NO_THROW records the exception instead of ending the loop.
        bool opened = true;
        EXPECT_NO_THROW(opened = unpack(m_daemon, c.packed, store, ec));
        EXPECT_FALSE(opened);
        EXPECT_EQ(ec, c.expected) << ec.message();
        EXPECT_FALSE(store.keystore);
    }
}

// The sender is never initialized and has no public key, so pack must return empty bytes and set a
// nonzero code.
TEST_F(PackedContainer, PackingFailsWithoutARecipient)
{
    asymmetric_encryptor sender;
    Container::Datastore store;
    store.keystore.key_material = m_disk_key;
    store.keystore.parameter = m_parameter;
    std::error_code ec;
    EXPECT_TRUE(store.pack(sender, ec).empty());
    EXPECT_TRUE(ec);
}
