/*
 * Makes the key material a test service needs once, at construction: a random password seed, a
 * service key container under the password derived from that seed, and the matching public key.
 * The write methods reuse that material to lay out a service file, an encrypted database holding
 * one administrator and registered users, or any plain body encrypted the way the database is.
 * Every failing step throws, naming the step. User containers are packed by the key tool's own
 * builder against the service public key, so they unpack with the service container.
 */
#include "testsupport/service_data.h"

#include <stdexcept>

#include "client/key_helper.h"
#include "crypto/asymmetric_encryptor.h"
#include "crypto/container_time.h"
#include "crypto/crypto_service.h"
#include "crypto/hasher.h"
#include "crypto/init_vector.h"
#include "crypto/key_manager.h"
#include "crypto/randomizer.h"
#include "database/database.h"
#include "database/datastore.h"
#include "database/service_file.h"
#include "foundation/cast.h"
#include "foundation/fio.h"
#include "foundation/secret.h"
#include "foundation/serializer.h"

namespace nrvtest {

namespace {

[[noreturn]] void fail(const std::string& step, const std::error_code& ec)
{
    // An error code that is clear still throws, with "failed" as the message, because several
    // steps report failure only through their return value.
    throw std::runtime_error(step + ": " + (ec ? ec.message() : std::string("failed")));
}

// The digest under which the database files a container, as every writer of
// an entry takes it: a hasher on the factory.
db::digest_function digest_on(const crypto_factory& factory, std::error_code& ec)
{
    // The lambda holds the factory and error code by reference, so it may only run while both
    // exist. Each call sets up a fresh hasher, and a failed setup returns an empty digest with ec
    // set.
    return [&factory, &ec](const byte_vector& container) {
        Hasher hasher;
        if (!hasher.initialize(factory, ec))
            return byte_vector();
        return hasher.hash(container, ec);
    };
}

}  // namespace

service_data::service_data()
{
    std::error_code ec;
    if (!m_factory.initialize(util::get_init_vector()))
        fail("crypto factory", ec);
    Randomizer randomizer;
    m_seed.resize(service_file::seed_size);
    if (!randomizer.initialize(m_factory, ec) || !randomizer.random(m_seed.data(), m_seed.size(), ec))
        fail("password seed", ec);
    // The service file stores the seed, not the password, so whoever reads it derives the same
    // password this way.
    m_password = service_file::password(m_seed);
    crypto_service service;
    if (!service.initialize(m_factory, ec))
        fail("service key pair", ec);
    m_container = service.export_container(m_password, ec);
    if (m_container.empty())
        fail("service key container", ec);
    // The daemon's public key is the one its database's cipher manager
    // gives for this container, so take it the same way.
    DatabaseCryptoManager daemon;
    if (!daemon.initialize(m_factory, ec) || !daemon.import_container(m_password, m_container, ec))
        fail("service key container import", ec);
    m_public_key = daemon.get_public_key(ec);
    if (m_public_key.empty())
        fail("service public key", ec);
}

void service_data::write_service_file(const std::string& path) const
{
    std::error_code ec;
    if (!service_file::write(path, m_seed, m_container, ec))
        fail("writing " + path, ec);
}

void service_data::write_database(const std::string& path, const admin_account& admin,
                                  const std::vector<registered_user>& users) const
{
    std::error_code ec;
    Database database(path);
    // The database's cipher takes the same service container and password, so what is written here
    // opens with the service file's keys.
    if (!database.crypto_service().initialize(m_factory, ec) ||
        !database.crypto_service().import_container(m_password, m_container, ec) ||
        !database.create_encryptor(m_password, ec))
        fail("database cipher", ec);

    // The first administrator, as the initialiser makes it from a fresh key
    // pair under the administrator's password.
    const std::wstring admin_password = cast::to_wstring(admin.password);
    crypto_service keys;
    if (!keys.initialize(m_factory, ec))
        fail("administrator key pair", ec);
    byte_vector container = keys.export_container(admin_password, ec);
    if (container.empty())
        fail("administrator key container", ec);
    // The container's own creation time stamps the entry.
    const std::time_t created = crypto::extract_container_time(container, ec);
    if (ec)
        fail("administrator container time", ec);
    // Id 0 for the first administrator; users take theirs from the database's id manager.
    db::AdminEntry entry(0);
    entry.set_name(admin.login);
    Hasher hasher;
    if (!hasher.initialize(util::get_init_vector(), ec))
        fail("administrator container digest", ec);
    // The digest lambda borrows hasher and ec, which live until this method returns.
    entry.set_container(
        std::move(container), [&hasher, &ec](const byte_vector& c) { return hasher.hash(c, ec); }, created);
    entry.set_public_key(keys.get_public_key(ec));
    entry.set_parameter(keys.get_additional_private_parameter());
    entry.set_symmetric_material(keys.get_symmetric_key_container(admin_password));
    // The setters and key getters report only through ec, so ec and each stored part are checked
    // together once; an empty hash, key or material fails even when ec is clear.
    if (ec || entry.get_hash().empty() || entry.get_public_key().empty() || entry.get_symmetric_material().empty())
        fail("administrator entry", ec);
    if (!database.insert_admin_entry(std::move(entry), ec))
        fail("administrator entry", ec);

    // Users as the daemon registers them from their container files.
    for (const registered_user& user : users) {
        // Each user's container is unpacked with a fresh cipher from the database's crypto
        // service.
        asymmetric_encryptor cipher = database.crypto_service().get_cipher();
        Container::Datastore store;
        if (!cipher.initialize(m_factory, ec) || !store.unpack(cipher, user.container, ec) || ec)
            fail("container of " + user.login, ec);
        const std::time_t time = crypto::extract_container_time(store.service.key_container, ec);
        if (ec)
            fail("container time of " + user.login, ec);
        db::UserEntry added(database.id_manager().obtain_id());
        added.set_name(user.login);
        added.set_container(std::move(store.service.key_container), digest_on(m_factory, ec), time);
        added.set_parameter(std::move(store.keystore.parameter));
        // The whole packed container is kept as the user's symmetric material, next to the key
        // container taken out of it.
        added.set_symmetric_material(user.container);
        if (ec || !database.insert_user_entry(std::move(added), ec))
            fail("entry of " + user.login, ec);
    }
    if (!database.save(ec))
        fail("writing " + path, ec);
}

void service_data::write_database_text(const std::string& path, const byte_vector& plain) const
{
    std::error_code ec;
    Database database(path);
    DatabaseCryptoManager& cipher = database.crypto_service();
    if (!cipher.initialize(m_factory, ec) || !cipher.import_container(m_password, m_container, ec) ||
        !database.create_encryptor(m_password, ec))
        fail("database cipher", ec);
    // The text, zeros to the block, its digest, under a fresh IV.
    const std::size_t block = cipher.get_block_size();
    byte_vector text = plain;
    // Zero padding to whole cipher blocks: with a 16-byte block, 20 bytes become 32 and 32 stay
    // 32; an empty text stays empty.
    text.resize((text.size() + block - 1) / block * block, 0);
    Hasher hasher;
    if (!hasher.initialize(m_factory, ec))
        fail("database digest", ec);
    // The digest covers the padded text and follows it, so the encrypted body is text then digest.
    const byte_vector digest = hasher.hash(text, ec);
    text.insert(text.end(), digest.begin(), digest.end());
    byte_vector iv(cipher.get_iv_size());
    Randomizer randomizer;
    if (digest.empty() || !randomizer.initialize(m_factory, ec) || !randomizer.random(iv.data(), iv.size(), ec) ||
        !cipher.set_iv(iv, ec))
        fail("database IV", ec);
    byte_vector encrypted = cipher.encrypt(text, ec);
    // Any length other than the padded text plus digest counts as failure.
    if (encrypted.size() != text.size())
        fail("database encryption", ec);
    // The file is the IV, then the ciphertext, packed by the serializer and written in secret
    // mode.
    Serializer file;
    file.push_back(std::move(iv));
    file.push_back(std::move(encrypted));
    if (!fio::write(path, file.serialize(), fio::secret_mode, ec))
        fail("writing " + path, ec);
}

byte_vector service_data::make_user_container(const std::string& password) const
{
    // Uses this instance's factory and public key, so the container unpacks under the service
    // container these methods install.
    return nrvtest::make_user_container(m_factory, password, m_public_key);
}

byte_vector make_user_container(const crypto_factory&, const std::string& password, const byte_vector& public_key)
{
    // The key tool's own builder, so the tests register users from what the
    // tools really write; it seeds a factory of its own.
    std::wstring wide = cast::to_wstring(password);
    std::error_code ec;
    byte_vector packed = key_helper::make_container(wide, public_key, ec);
    // The wide copy of the password is wiped before the empty-result check can throw.
    foundation::wipe(wide);
    if (packed.empty())
        fail("packing", ec);
    return packed;
}

}  // namespace nrvtest
