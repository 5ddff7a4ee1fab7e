/*
 * Exports password-protected containers from crypto_service (a key pair) and key_manager (a
 * symmetric key) and checks that only the exact password opens them. It also checks that any
 * changed, added or removed byte keeps them shut, that one kind cannot be opened as the other, and
 * that the 32-byte private parameter travels with a key-pair container. The symmetric key derived
 * for a name from a key-pair container must be the same in every process that imports that
 * container, whatever the order of get_symmetric_key_container and export_container. Every object
 * is initialised from the fixture's factory.
 */
#include <gtest/gtest.h>

#include "crypto/crypto_service.h"
#include "crypto/key_manager.h"
#include "test_support.h"

namespace crypto_test {
namespace {

// Each helper builds and initialises its own service or manager, so a container is always opened
// by a different object than the one that made it.
class PasswordContainer : public FactoryTest {
public:
    Bytes key_pair_container(const std::wstring& password)
    {
        crypto_service service;
        std::error_code ec;
        EXPECT_TRUE(service.initialize(factory(), ec));
        return service.export_container(password, ec);
    }

    Bytes symmetric_container(const std::wstring& password)
    {
        key_manager manager;
        EXPECT_TRUE(manager.initialize(factory()));
        return manager.export_key(password);
    }

    bool opens_key_pair(const std::wstring& password, const Bytes& container, std::error_code& ec)
    {
        crypto_service service;
        // A separate code for initialize keeps the caller's ec holding only the import's result,
        // which the tests compare exactly.
        std::error_code init;
        EXPECT_TRUE(service.initialize(factory(), init));
        return service.import_container(password, container, ec);
    }

    bool opens_symmetric(const std::wstring& password, const Bytes& container, std::error_code& ec)
    {
        key_manager manager;
        EXPECT_TRUE(manager.initialize(factory()));
        // A symmetric container counts as opened when extract_raw_key returns a non-empty key.
        return !manager.extract_raw_key(password, container, ec).empty();
    }
};

TEST_F(PasswordContainer, OpensOnlyWithItsPassword)
{
    struct Case {
        const wchar_t* password;
        bool opens;
    };
    // The password as UTF-16 units (a surrogate pair) and as one code point
    // are the same password.
    const std::wstring exported = L"p\u00e4ss \u20ac\U0001F511";
    // Where wchar_t is 32 bits wide these units differ from exported, so the expected true shows a
    // surrogate pair is taken as the same code point; where it is 16 bits the two strings are
    // identical.
    const std::wstring as_units = std::wstring(L"p\u00e4ss \u20ac") + wchar_t(0xD83D) + wchar_t(0xDD11);
    // Near misses must fail: the password without its last code point, with a capital first
    // letter, empty, and with a trailing space.
    const Case cases[] = {
        {exported.c_str(), true},
        {as_units.c_str(), true},
        {L"p\u00e4ss \u20ac", false},
        {L"P\u00e4ss \u20ac\U0001F511", false},
        {L"", false},
        {L"p\u00e4ss \u20ac\U0001F511 ", false},
    };
    const Bytes pair = key_pair_container(exported);
    const Bytes symmetric = symmetric_container(exported);
    for (const Case& c : cases) {
        // The pointer difference gives the case's index for the failure trace.
        SCOPED_TRACE(testing::Message() << "password #" << (&c - cases));
        std::error_code ec;
        EXPECT_EQ(opens_key_pair(c.password, pair, ec), c.opens);
        // A wrong password and a rejected container both give invalid_password, with no separate
        // code.
        EXPECT_EQ(ec, c.opens ? std::error_code() : code(crypto_error::invalid_password));
        ec.clear();
        EXPECT_EQ(opens_symmetric(c.password, symmetric, ec), c.opens);
        EXPECT_EQ(ec, c.opens ? std::error_code() : code(crypto_error::invalid_password));
    }
}

// Every byte is either structure, bound as associated data, or sealed: a
// change anywhere must keep the container shut.
TEST_F(PasswordContainer, AnyFlippedByteFails)
{
    struct Kind {
        const char* name;
        Bytes container;
        // Pointer to the helper that opens this kind, called through this->* so that both kinds
        // share one loop.
        bool (PasswordContainer::*opens)(const std::wstring&, const Bytes&, std::error_code&);
    };
    const Kind kinds[] = {
        {"key pair", key_pair_container(L"secret"), &PasswordContainer::opens_key_pair},
        {"symmetric", symmetric_container(L"secret"), &PasswordContainer::opens_symmetric},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::error_code ec;
        // ASSERT stops this kind if the undamaged container does not open, since every failure
        // below would then prove nothing.
        ASSERT_TRUE((this->*kind.opens)(L"secret", kind.container, ec));
        // Every bit of every byte.
        for (std::size_t i = 0; i < kind.container.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                Bytes damaged = kind.container;
                // One bit at a time: a container of n bytes gives 8n damaged copies, each opened
                // separately.
                damaged[i] ^= static_cast<unsigned char>(1u << bit);
                ec.clear();
                EXPECT_FALSE((this->*kind.opens)(L"secret", damaged, ec)) << "byte " << i << " bit " << bit;
                EXPECT_EQ(ec, code(crypto_error::invalid_password));
            }
        }
        // Length changes must fail too: one extra zero byte, the last byte dropped, and an empty
        // input.
        Bytes longer = kind.container;
        longer.push_back(0);
        EXPECT_FALSE((this->*kind.opens)(L"secret", longer, ec));
        EXPECT_FALSE((this->*kind.opens)(L"secret", Bytes(kind.container.begin(), kind.container.end() - 1), ec));
        EXPECT_FALSE((this->*kind.opens)(L"secret", Bytes(), ec));
    }
}

TEST_F(PasswordContainer, KindsAreNotInterchangeable)
{
    std::error_code ec;
    EXPECT_FALSE(opens_key_pair(L"secret", symmetric_container(L"secret"), ec));
    EXPECT_EQ(ec, code(crypto_error::invalid_password));
    ec.clear();
    EXPECT_FALSE(opens_symmetric(L"secret", key_pair_container(L"secret"), ec));
    EXPECT_EQ(ec, code(crypto_error::invalid_password));
}

TEST_F(PasswordContainer, EveryKeyPairCarriesItsPrivateParameter)
{
    crypto_service service;
    std::error_code ec;
    ASSERT_TRUE(service.initialize(factory(), ec));
    // Before any export or import the parameter is empty.
    EXPECT_TRUE(service.get_additional_private_parameter().empty());
    const Bytes first = service.export_container(L"admin", ec);
    const Bytes parameter = service.get_additional_private_parameter();
    ASSERT_EQ(parameter.size(), 32u);
    // Exporting again keeps the parameter; a reset makes a new pair, whose
    // container gets a new one.
    service.export_container(L"admin", ec);
    EXPECT_EQ(service.get_additional_private_parameter(), parameter);
    // reset makes a new pair and leaves the parameter empty until the next export.
    ASSERT_TRUE(service.reset(ec));
    EXPECT_TRUE(service.get_additional_private_parameter().empty());
    const Bytes second = service.export_container(L"admin", ec);
    EXPECT_EQ(service.get_additional_private_parameter().size(), 32u);
    EXPECT_NE(service.get_additional_private_parameter(), parameter);

    crypto_service reader;
    ASSERT_TRUE(reader.initialize(factory(), ec));
    // Importing the first container restores the parameter stored in it, not the one the maker
    // holds now.
    ASSERT_TRUE(reader.import_container(L"admin", first, ec));
    EXPECT_EQ(reader.get_additional_private_parameter(), parameter);
    EXPECT_FALSE(ec);
}

// The database key is the symmetric key container that the service's
// key-agreement object gives for the service password: every process that
// imports the service container must derive the same one.
TEST_F(PasswordContainer, DatabaseKeyDependsOnlyOnContainerAndName)
{
    std::error_code ec;
    crypto_service maker;
    ASSERT_TRUE(maker.initialize(factory(), ec));
    const Bytes service_container = maker.export_container(L"service password", ec);
    const Bytes maker_material = maker.get_symmetric_key_container(L"service password");

    // Each call uses a newly seeded factory and new objects, so the key can depend only on the
    // container, its password and the name passed.
    auto database_key = [&](const std::wstring& name) {
        crypto_factory fresh = seeded_factory();
        crypto_service service;
        EXPECT_TRUE(service.initialize(fresh, ec));
        EXPECT_TRUE(service.import_container(L"service password", service_container, ec));
        const Bytes material = service.get_symmetric_key_container(name);
        key_manager manager;
        EXPECT_TRUE(manager.initialize(fresh));
        return manager.extract_raw_key(name, material, ec);
    };
    const Bytes first = database_key(L"service password");
    const Bytes second = database_key(L"service password");
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first, second);
    // A different name gives a different key from the same imported container.
    EXPECT_NE(database_key(L"another name"), first);

    key_manager manager;
    ASSERT_TRUE(manager.initialize(factory()));
    // The maker's own material, made before any import, opens to the same key as the imported
    // copies.
    EXPECT_EQ(manager.extract_raw_key(L"service password", maker_material, ec), first);
    EXPECT_FALSE(ec);

    // The containers themselves differ (fresh salt and nonce), the key does not.
    EXPECT_NE(maker_material, maker.get_symmetric_key_container(L"service password"));
}

// A key-agreement object that has neither imported nor exported a container
// yet gets its parameter when the first key is asked of it, so that key is the
// one its container gives later, whatever order a container maker calls in.
TEST_F(PasswordContainer, KeyForANameBeforeTheExportIsTheContainersKey)
{
    std::error_code ec;
    crypto_service maker;
    ASSERT_TRUE(maker.initialize(factory(), ec));
    // Asked before the export; its key matching the reader's shows that this call fixed the
    // parameter that export_container then stored.
    const Bytes before = maker.get_symmetric_key_container(L"admin");
    const Bytes container = maker.export_container(L"admin", ec);
    ASSERT_FALSE(container.empty()) << ec.message();

    crypto_service reader;
    ASSERT_TRUE(reader.initialize(factory(), ec));
    ASSERT_TRUE(reader.import_container(L"admin", container, ec)) << ec.message();
    const Bytes after = reader.get_symmetric_key_container(L"admin");

    key_manager manager;
    ASSERT_TRUE(manager.initialize(factory()));
    const Bytes key = manager.extract_raw_key(L"admin", before, ec);
    ASSERT_EQ(key.size(), 32u) << ec.message();
    // The reader's material for the same name, asked after the import, yields the same 32-byte
    // key.
    EXPECT_EQ(manager.extract_raw_key(L"admin", after, ec), key);
    EXPECT_EQ(reader.get_additional_private_parameter(), maker.get_additional_private_parameter());
}

}  // namespace
}  // namespace crypto_test
