// The files the whole-system tests start the daemon on must be the files the
// initialiser and the key tool will write: read back here the way the daemon
// reads them (the service file's credentials, Database::load, a container
// file unpacked with the service key pair), with the passwords that must
// open them and no other.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "crypto/asymmetric_encryptor.h"
#include "crypto/crypto_error.h"
#include "crypto/crypto_service.h"
#include "crypto/hasher.h"
#include "crypto/init_vector.h"
#include "crypto/key_manager.h"
#include "database/database.h"
#include "database/datastore.h"
#include "database/service_file.h"
#include "foundation/serializer.h"
#include "foundation/util.h"
#include "testsupport/service_data.h"

using nrvtest::byte_vector;
using nrvtest::service_data;

namespace {

class ServiceData : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/nrv-service-data-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        m_dir = templ;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    static crypto_factory daemon_factory()
    {
        crypto_factory factory;
        EXPECT_TRUE(factory.initialize(util::get_init_vector()));
        return factory;
    }

    // What the daemon does at start: credentials from the service file, then
    // the database loaded with them.
    static bool load(Database& database, const std::string& service, const std::string& file, std::error_code& ec)
    {
        const auto credentials = service_file::read(service, ec);
        if (ec || credentials.second.empty())
            return false;
        return database.crypto_service().initialize(daemon_factory(), ec) && database.load(file, credentials, ec);
    }

    std::string m_dir;
};

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A key container's own key pair, opened with a password: its parameter,
// or empty when the password does not open it.
byte_vector parameter_of(const byte_vector& container, const std::wstring& password)
{
    crypto_service reader;
    std::error_code ec;
    if (!reader.initialize(util::get_init_vector(), ec) || !reader.import_container(password, container, ec))
        return {};
    return reader.get_additional_private_parameter();
}

}  // namespace

TEST_F(ServiceData, TheDaemonOpensTheFilesWithTheServiceFileAlone)
{
    const service_data data;
    const byte_vector user_file = data.make_user_container("user password");
    const std::string service = m_dir + "/service.bin";
    const std::string file = m_dir + "/database.bin";
    data.write_service_file(service);
    data.write_database(file, {"admin", "admin password"}, {{"alice", user_file}});
    EXPECT_EQ(mode_of(service), 0600u);
    EXPECT_EQ(mode_of(file), 0600u);

    std::error_code ec;
    const auto credentials = service_file::read(service, ec);
    const std::string hex = util::hexlify(data.seed());
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(credentials.first, std::wstring(hex.begin(), hex.end()));
    EXPECT_EQ(credentials.second, data.container());

    Database database;
    ASSERT_TRUE(load(database, service, file, ec)) << ec.message();
    EXPECT_EQ(database.crypto_service().get_public_key(ec), data.public_key());

    // The administrator as the initialiser makes one: id 0, a container of
    // its own that its password opens, filed under the container's digest.
    ASSERT_EQ(database.get_admin_list().size(), 1u);
    db::AdminEntry* admin = database.select_admin_entry(std::uint64_t{0});
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(admin->get_name(), "admin");
    EXPECT_NE(admin->get_container_creation_time(), 0);
    EXPECT_EQ(parameter_of(admin->get_container(), L"admin password"), admin->get_parameter());
    EXPECT_FALSE(admin->get_parameter().empty());
    EXPECT_TRUE(parameter_of(admin->get_container(), L"Admin password").empty());
    Hasher hasher;
    ASSERT_TRUE(hasher.initialize(util::get_init_vector(), ec));
    EXPECT_EQ(admin->get_hash(), hasher.hash(admin->get_container(), ec));
    EXPECT_FALSE(admin->get_public_key().empty());
    EXPECT_FALSE(admin->get_symmetric_material().empty());

    // The user as Add registers one from its container file.
    ASSERT_EQ(database.get_user_list().size(), 1u);
    db::UserEntry* user = database.select_user_entry("alice");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->get_id(), 1u);
    EXPECT_EQ(user->get_symmetric_material(), user_file);
    EXPECT_EQ(parameter_of(user->get_container(), L"user password"), user->get_parameter());
    EXPECT_EQ(user->get_hash(), hasher.hash(user->get_container(), ec));
    EXPECT_EQ(database.id_manager().obtain_id(), 2u) << "the identifier is taken in the saved allocator";
}

TEST_F(ServiceData, ADatabaseOpensOnlyWithTheServiceFileWrittenWithIt)
{
    const service_data written;
    const service_data other;
    written.write_database(m_dir + "/database.bin", {"admin", "admin password"});
    other.write_service_file(m_dir + "/other.bin");
    written.write_service_file(m_dir + "/service.bin");

    Database wrong;
    std::error_code ec;
    EXPECT_FALSE(load(wrong, m_dir + "/other.bin", m_dir + "/database.bin", ec));
    EXPECT_TRUE(ec);
    Database right;
    ec.clear();
    EXPECT_TRUE(load(right, m_dir + "/service.bin", m_dir + "/database.bin", ec)) << ec.message();
}

TEST_F(ServiceData, AContainerFileOpensWithTheServiceKeyPairAndHoldsWhatThePasswordOpens)
{
    const service_data data;
    const byte_vector packed = data.make_user_container("user password");
    Serializer items;
    items.deserialize(packed);
    const std::vector<byte_vector> list(items.begin(), items.end());
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[3].size(), 16u);

    // The daemon's side: its key pair from the service file's credentials.
    DatabaseCryptoManager daemon;
    std::error_code ec;
    ASSERT_TRUE(daemon.initialize(daemon_factory(), ec));
    ASSERT_TRUE(daemon.import_container(data.password(), data.container(), ec)) << ec.message();
    asymmetric_encryptor cipher = daemon.get_cipher();
    ASSERT_TRUE(cipher.initialize(daemon.get_factory(), ec));
    Container::Datastore store;
    ASSERT_TRUE(store.unpack(cipher, packed, ec)) << ec.message();
    ASSERT_FALSE(ec) << ec.message();

    // The sealed copy holds the disk key and the parameter that the user's
    // password opens from the service part.
    key_manager keys;
    ASSERT_TRUE(keys.initialize(util::get_init_vector()));
    const byte_vector disk_key = keys.extract_raw_key(L"user password", store.service.symmetric_container, ec);
    EXPECT_EQ(disk_key.size(), 32u);
    EXPECT_EQ(store.keystore.key_material, disk_key);
    EXPECT_EQ(store.keystore.parameter, parameter_of(store.service.key_container, L"user password"));
    EXPECT_TRUE(parameter_of(store.service.key_container, L"another password").empty());

    // Packed for this service only.
    const service_data stranger;
    DatabaseCryptoManager other;
    ASSERT_TRUE(other.initialize(daemon_factory(), ec));
    ASSERT_TRUE(other.import_container(stranger.password(), stranger.container(), ec));
    asymmetric_encryptor wrong = other.get_cipher();
    ASSERT_TRUE(wrong.initialize(other.get_factory(), ec));
    Container::Datastore refused;
    EXPECT_FALSE(refused.unpack(wrong, packed, ec));
    EXPECT_EQ(ec, make_error_code(crypto_error::encryptor_not_created));
}
