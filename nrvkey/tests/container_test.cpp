// The key container file as the daemon reads it when it registers a user:
// the bytes key_helper::make_container builds are read here by hand from the
// item-list format, then opened the two ways they can be opened, with the
// user's password and with the daemon's key pair.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "client/key_helper.h"
#include "crypto/asymmetric_encryptor.h"
#include "crypto/container_time.h"
#include "crypto/crypto_factory.h"
#include "crypto/crypto_service.h"
#include "crypto/init_vector.h"
#include "crypto/key_manager.h"
#include "database/crypto_manager.h"
#include "database/datastore.h"

namespace {

using bytes = std::vector<unsigned char>;

const std::wstring password = L"p\u0430ss w\u00f6rd";

std::uint64_t little_endian(const bytes& data, std::size_t at, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<std::uint64_t>(data.at(at + i)) << (8 * i);
    return value;
}

// The item list read by its format: a 64-bit total of 4 x count + sizes,
// then each item's 32-bit size and its bytes, and nothing after the last.
std::vector<bytes> items_of(const bytes& file)
{
    std::vector<bytes> items;
    if (file.size() < 8)
        return items;
    const std::uint64_t total = little_endian(file, 0, 8);
    EXPECT_EQ(total, file.size() - 8);
    std::size_t at = 8;
    while (at + 4 <= file.size()) {
        const std::size_t size = little_endian(file, at, 4);
        at += 4;
        if (size > file.size() - at) {
            ADD_FAILURE() << "an item runs past the end";
            return {};
        }
        items.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + size));
        at += size;
    }
    EXPECT_EQ(at, file.size());
    return items;
}

// The daemon's side: its key pair as it holds it after reading
// "service.bin", and the unpacking it does on Add.
class Container : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_factory.initialize(util::get_init_vector()));
        std::error_code ec;
        crypto_service service;
        ASSERT_TRUE(service.initialize(m_factory, ec)) << ec.message();
        const bytes service_container = service.export_container(L"service seed", ec);
        ASSERT_FALSE(service_container.empty()) << ec.message();
        ASSERT_TRUE(m_daemon.initialize(m_factory, ec)) << ec.message();
        ASSERT_TRUE(m_daemon.import_container(L"service seed", service_container, ec)) << ec.message();
        m_public_key = m_daemon.get_public_key(ec);
        ASSERT_FALSE(m_public_key.empty()) << ec.message();
    }

    bytes make(const std::wstring& with = password)
    {
        std::error_code ec;
        bytes file = key_helper::make_container(with, m_public_key, ec);
        EXPECT_FALSE(file.empty()) << ec.message();
        return file;
    }

    bool unpack(const bytes& file, ::Container::Datastore& store, std::error_code& ec)
    {
        asymmetric_encryptor cipher = m_daemon.get_cipher();
        return cipher.initialize(m_daemon.get_factory(), ec) && store.unpack(cipher, file, ec);
    }

    bytes raw_key(const bytes& symmetric_container, const std::wstring& with, std::error_code& ec)
    {
        key_manager keys;
        EXPECT_TRUE(keys.initialize(m_factory));
        return keys.extract_raw_key(with, symmetric_container, ec);
    }

    crypto_factory m_factory;
    DatabaseCryptoManager m_daemon;
    bytes m_public_key;
};

}  // namespace

TEST_F(Container, FiveItemsThatTheDaemonAndThePasswordOpenAlike)
{
    const std::time_t before = std::time(nullptr);
    const bytes file = make();
    const std::time_t after = std::time(nullptr);
    const std::vector<bytes> items = items_of(file);
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[3].size(), 16u);
    for (const bytes& item : items)
        EXPECT_FALSE(item.empty());

    std::error_code ec;
    ::Container::Datastore store;
    ASSERT_TRUE(unpack(file, store, ec)) << ec.message();
    EXPECT_EQ(store.service.key_container, items[1]);
    EXPECT_EQ(store.service.symmetric_container, items[2]);
    EXPECT_EQ(store.ephemeral.iv, items[3]);
    EXPECT_EQ(store.ephemeral.wrapped_key, items[4]);

    // What the daemon finds sealed is what the password opens.
    const bytes key = raw_key(items[2], password, ec);
    ASSERT_EQ(key.size(), 32u) << ec.message();
    EXPECT_EQ(store.keystore.key_material, key);
    crypto_service user;
    ASSERT_TRUE(user.initialize(m_factory, ec));
    ASSERT_TRUE(user.import_container(password, items[1], ec)) << ec.message();
    EXPECT_FALSE(store.keystore.parameter.empty());
    EXPECT_EQ(store.keystore.parameter, user.get_additional_private_parameter());

    // The daemon records the time the user's key pair was made.
    ec.clear();
    const std::time_t made = crypto::extract_container_time(items[1], ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_GE(made, before - 1);
    EXPECT_LE(made, after + 1);
}

TEST_F(Container, AWrongPasswordOpensNeitherUserItem)
{
    const std::vector<bytes> items = items_of(make());
    ASSERT_EQ(items.size(), 5u);
    for (const std::wstring& wrong : {std::wstring(L"p\u0430ss w\u00f6rD"), std::wstring(L"pass word")}) {
        std::error_code ec;
        crypto_service user;
        ASSERT_TRUE(user.initialize(m_factory, ec));
        EXPECT_FALSE(user.import_container(wrong, items[1], ec));
        ec.clear();
        EXPECT_TRUE(raw_key(items[2], wrong, ec).empty());
        EXPECT_TRUE(ec);
    }
}

// The builder seeds its factory with the same fixed vector every time; the
// keys must come from the system's entropy all the same.
TEST_F(Container, TwoContainersInARowShareNoKey)
{
    const bytes first_file = make();
    const bytes second_file = make();
    const std::vector<bytes> first = items_of(first_file);
    const std::vector<bytes> second = items_of(second_file);
    ASSERT_EQ(first.size(), 5u);
    ASSERT_EQ(second.size(), 5u);
    for (std::size_t item : {1u, 2u, 4u})
        EXPECT_NE(first[item], second[item]) << "item " << item + 1;
    EXPECT_NE(first[3], second[3]);

    std::error_code ec;
    ::Container::Datastore a;
    ::Container::Datastore b;
    ASSERT_TRUE(unpack(first_file, a, ec)) << ec.message();
    ASSERT_TRUE(unpack(second_file, b, ec)) << ec.message();
    EXPECT_NE(a.keystore.key_material, b.keystore.key_material);
    EXPECT_NE(a.keystore.parameter, b.keystore.parameter);
}
