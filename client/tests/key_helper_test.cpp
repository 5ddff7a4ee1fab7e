/*
 * Checks key_helper::make_container against real crypto objects. A fixture sets up a crypto
 * factory with the library's init vector and a daemon-side crypto service whose public key each
 * container is made for. The tests unpack the container's five serialized items, open the
 * password-protected ones, and check that a repeat call makes new material and that an unusable
 * key yields nothing with a code set.
 */
#include <gtest/gtest.h>

#include "client/key_helper.h"
#include "crypto/crypto_factory.h"
#include "crypto/crypto_service.h"
#include "crypto/init_vector.h"
#include "crypto/key_manager.h"
#include "foundation/serializer.h"

namespace {

using bytes = std::vector<unsigned char>;

// Deserializes a container and copies its items, in order, into a vector of byte strings.
std::vector<bytes> items_of(const bytes& encoded)
{
    Serializer list;
    list.deserialize(encoded);
    return {list.begin(), list.end()};
}

class KeyHelper : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_factory.initialize(util::get_init_vector()));
        std::error_code ec;
        ASSERT_TRUE(m_daemon.initialize(m_factory, ec));
        m_public_key = m_daemon.get_public_key(ec);
        ASSERT_FALSE(m_public_key.empty()) << ec.message();
    }

    crypto_factory m_factory;
    crypto_service m_daemon;
    bytes m_public_key;
};

}  // namespace

// The daemon's side of the round trip (unwrapping item 5 with its key pair)
// is in the initialiser's tests, which link the database.
TEST_F(KeyHelper, FiveItemsWhoseUserPartsOpenWithThePassword)
{
    std::error_code ec;
    const bytes packed = key_helper::make_container(L"p\u0430ss", m_public_key, ec);
    ASSERT_FALSE(packed.empty()) << ec.message();
    EXPECT_FALSE(ec);
    const auto items = items_of(packed);
    ASSERT_EQ(items.size(), 5u);
    // Only the sizes of items 3 and 4 are checked here: 16 bytes and nonempty.
    EXPECT_EQ(items[3].size(), 16u);
    EXPECT_FALSE(items[4].empty());

    crypto_service user;
    ASSERT_TRUE(user.initialize(m_factory, ec));
    // Item 1 imports into a fresh crypto service with the same password and is refused under
    // another one.
    EXPECT_TRUE(user.import_container(L"p\u0430ss", items[1], ec)) << ec.message();
    crypto_service stranger;
    ASSERT_TRUE(stranger.initialize(m_factory, ec));
    EXPECT_FALSE(stranger.import_container(L"other", items[1], ec));

    key_manager keys;
    ASSERT_TRUE(keys.initialize(m_factory));
    std::error_code key_ec;
    // Item 2 yields a 32-byte raw key when opened with the password.
    EXPECT_EQ(keys.extract_raw_key(L"p\u0430ss", items[2], key_ec).size(), 32u) << key_ec.message();

    // Every container is new; a code left set by an earlier failure does
    // not stop the build.
    const bytes again = key_helper::make_container(L"p\u0430ss", m_public_key, ec);
    ASSERT_EQ(items_of(again).size(), 5u) << ec.message();
    // The rebuilt items 1 and 2 differ from the first build's although password and key are the
    // same.
    EXPECT_NE(items_of(again)[1], items[1]);
    EXPECT_NE(items_of(again)[2], items[2]);
}

TEST_F(KeyHelper, NoUsablePublicKeyGivesNothingWithACode)
{
    // Both an empty key and a three-byte key give an empty container and set the code.
    for (const bytes& key : {bytes{}, bytes{0x01, 0x02, 0x03}}) {
        std::error_code ec;
        EXPECT_TRUE(key_helper::make_container(L"pass", key, ec).empty());
        EXPECT_TRUE(ec);
    }
}
