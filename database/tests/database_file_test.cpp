// The database file: what a save writes, what a load accepts, and that no
// failure ever costs the file on disk.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cwctype>
#include <functional>
#include <map>
#include <random>
#include <unordered_map>

#include "crypto/crypto_error.h"
#include "crypto/crypto_service.h"
#include "crypto/hasher.h"
#include "crypto/key_manager.h"
#include "database/database_error.h"
#include "foundation/cast.h"
#include "refused_sync.h"
#include "secret_probe.h"
#include "test_keys.h"

using namespace dbtest;

namespace {

db::AdminEntry make_admin(std::uint64_t id, const std::string& name)
{
    db::AdminEntry admin(id);
    admin.set_name(name);
    admin.set_container(
        text_bytes("container of " + name), [](const bytes& c) { return bytes(c.rbegin(), c.rend()); },
        1700000000 + static_cast<std::time_t>(id));
    admin.set_public_key({0x50, static_cast<unsigned char>(id)});
    admin.set_parameter({0xaa});
    admin.set_symmetric_material(text_bytes("symmetric " + name));
    return admin;
}

db::UserEntry make_user(std::uint64_t id, const std::string& name)
{
    db::UserEntry user(id);
    user.set_name(name);
    user.set_container(
        text_bytes("container of " + name), [](const bytes& c) { return bytes(c.rbegin(), c.rend()); },
        1700000000 + static_cast<std::time_t>(id));
    user.set_parameter({0xbb, static_cast<unsigned char>(id)});
    user.set_symmetric_material(text_bytes("packed container of " + name));
    return user;
}

void give_disk(db::UserEntry& user, DiskStateInfo status)
{
    auto& disk = user.disk();
    disk.guid().generate();
    disk.set_path("/var/nrvvd/" + user.get_name() + ".img");
    disk.set_mount_directory("/nrv/" + user.get_name());
    disk.set_fs("ext4");
    disk.set_size(1 << 20);
    disk.set_status(status);
    disk.set_creation_time(1700001000);
    disk.state().set_loop_device_name("loop3");
}

// Every entry by identifier, as encoded: what the file must give back.
std::map<std::uint64_t, bytes> encoded_users(Database& database)
{
    std::map<std::uint64_t, bytes> out;
    for (auto* user : database.get_user_list())
        out[user->get_id()] = user->serialize();
    return out;
}

std::map<std::uint64_t, bytes> encoded_admins(Database& database)
{
    std::map<std::uint64_t, bytes> out;
    for (auto* admin : database.get_admin_list())
        out[admin->get_id()] = admin->serialize();
    return out;
}

class DatabaseFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_keys = make_service(m_factory);
        std::error_code ec;
        ASSERT_TRUE(service_file::write(m_dir / "service.bin", m_keys.seed, m_keys.container, ec)) << ec.message();
    }

    // A database as the initialiser leaves it, with more in it: two
    // administrators, three users (one disk mounted), storage and used and
    // released identifiers.
    void write_sample()
    {
        Database database(path());
        open_new(database, m_factory, m_keys);
        std::error_code ec;
        ASSERT_TRUE(database.insert_admin_entry(make_admin(0, "root"), ec));
        ASSERT_TRUE(database.insert_admin_entry(make_admin(9, "operator"), ec));
        for (const char* name : {"alice", "bob", "carol", "dave"}) {
            ASSERT_TRUE(database.insert_user_entry(make_user(database.id_manager().obtain_id(), name), ec));
        }
        ASSERT_TRUE(database.delete_user_entry(std::string("bob"), ec));
        database.id_manager().release_id(2);
        give_disk(*database.select_user_entry(std::string("alice")), DiskStateInfo::mounted);
        give_disk(*database.select_user_entry(std::string("carol")), DiskStateInfo::created);
        database.update_storage(1, {1, 2, 3});
        database.update_storage(0xffffffffffffffffu, {});
        ASSERT_TRUE(database.save(ec)) << ec.message();
        m_saved_users = encoded_users(database);
        m_saved_admins = encoded_admins(database);
    }

    // Loads the file as another process would: a factory other than the
    // writer's and only the bytes of the service file. (The reader's factory
    // is kept across loads only so that it derives the service key once.)
    bool load_fresh(Database& database, std::error_code& ec)
    {
        std::error_code read_ec;
        const auto credentials = service_file::read(m_dir / "service.bin", read_ec);
        EXPECT_FALSE(read_ec) << read_ec.message();
        return load(database, m_reader_factory, path(), credentials, ec);
    }

    std::string path() const { return m_dir / "database.bin"; }

    TempDir m_dir;
    crypto_factory m_factory = make_factory();
    crypto_factory m_reader_factory = make_factory();
    service_keys m_keys;
    std::map<std::uint64_t, bytes> m_saved_users;
    std::map<std::uint64_t, bytes> m_saved_admins;
};

}  // namespace

TEST_F(DatabaseFile, LoadsInAFreshProcessFromTheServiceFileAlone)
{
    write_sample();
    Database database;
    std::error_code ec;
    ASSERT_TRUE(load_fresh(database, ec)) << ec.message();

    EXPECT_EQ(encoded_admins(database), m_saved_admins);
    auto users = encoded_users(database);
    ASSERT_EQ(users.size(), 3u);
    // A disk stored as mounted comes back unmounted, without its devices.
    auto* alice = database.select_user_entry(std::string("alice"));
    EXPECT_EQ(alice->disk().get_status(), DiskStateInfo::unmounted);
    EXPECT_TRUE(alice->disk().state().get_loop_device_name().empty());
    alice->disk().set_status(DiskStateInfo::mounted);
    EXPECT_EQ(encoded_users(database), m_saved_users);

    EXPECT_EQ(database.get_from_storage(1), (bytes{1, 2, 3}));
    EXPECT_TRUE(database.get_from_storage(0xffffffffffffffffu).empty());
    // Identifier 2 was released, 1, 3 and 4 are held.
    EXPECT_EQ(database.id_manager().obtain_id(), 2u);
    EXPECT_EQ(database.id_manager().obtain_id(), 5u);
}

TEST_F(DatabaseFile, LayoutOfTheFile)
{
    write_sample();
    const bytes file = read_file(path());
    EXPECT_EQ(mode_of(path()), 0600u);
    const auto outer = items_of(file);
    ASSERT_EQ(outer.size(), 2u);
    EXPECT_EQ(cast::to_integer<unsigned long>(bytes(file.begin(), file.begin() + 8)), file.size() - 8);

    // Decrypt with a cipher of its own, from the same service keys.
    Database reader;
    open_new(reader, make_factory(), m_keys);
    auto& cipher = reader.crypto_service();
    ASSERT_EQ(outer[0].size(), cipher.get_iv_size());
    ASSERT_EQ(outer[1].size() % cipher.get_block_size(), 0u);
    std::error_code ec;
    ASSERT_TRUE(cipher.set_iv(outer[0], ec));
    bytes text = cipher.decrypt(outer[1], ec);
    ASSERT_FALSE(ec);

    // T is P padded with zeros to the block; D, its digest, follows.
    Hasher hasher;
    ASSERT_TRUE(hasher.initialize(m_factory, ec));
    const std::size_t digest_size = hasher.size();
    const bytes t(text.begin(), text.end() - static_cast<long>(digest_size));
    EXPECT_EQ(hasher.hash(t, ec), bytes(text.end() - static_cast<long>(digest_size), text.end()));
    EXPECT_EQ(t.size() % cipher.get_block_size(), 0u);
    const std::uint64_t p_size = 8 + cast::to_integer<unsigned long>(bytes(t.begin(), t.begin() + 8));
    ASSERT_LE(p_size, t.size());
    EXPECT_LT(t.size() - p_size, cipher.get_block_size());
    for (std::size_t i = p_size; i < t.size(); ++i)
        EXPECT_EQ(t[i], 0) << "padding byte " << i;

    // Sections in their order, each led by its two-letter tag.
    std::vector<bytes> tags;
    for (const auto& section : items_of(t))
        tags.push_back(items_of(section).front());
    EXPECT_EQ(tags, (std::vector<bytes>{{0x73, 0x61}, {0x73, 0x75}, {0x73, 0x64}, {0x73, 0x69}}));
}

TEST_F(DatabaseFile, OnlyTheIdentifiersSectionIsAlwaysWritten)
{
    Database empty;
    const auto sections = items_of(empty.serialize());
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(items_of(sections[0])[0], (bytes{0x73, 0x69}));

    Database admins_only;
    std::error_code ec;
    ASSERT_TRUE(admins_only.insert_admin_entry(make_admin(0, "root"), ec));
    EXPECT_EQ(items_of(admins_only.serialize()).size(), 2u);
}

TEST_F(DatabaseFile, EverySaveDrawsAFreshIv)
{
    write_sample();
    const bytes first = read_file(path());
    {
        Database database;
        std::error_code ec;
        ASSERT_TRUE(load_fresh(database, ec)) << ec.message();
        ASSERT_TRUE(database.save(ec)) << ec.message();
    }
    const bytes second = read_file(path());
    EXPECT_NE(items_of(first)[0], items_of(second)[0]);
    EXPECT_NE(first, second);

    Database database;
    std::error_code ec;
    ASSERT_TRUE(load_fresh(database, ec)) << ec.message();
    EXPECT_EQ(encoded_admins(database), m_saved_admins);
    EXPECT_EQ(encoded_users(database).size(), 3u);
}

TEST_F(DatabaseFile, DamagedFilesAreRefusedAndLeftAlone)
{
    write_sample();
    const bytes good = read_file(path());
    const auto outer = items_of(good);
    const std::size_t iv_end = 12 + outer[0].size();

    auto flipped = [&](std::size_t at) {
        bytes file = good;
        file[at] ^= 0x01;
        return file;
    };
    auto cut = [&](std::size_t size) { return bytes(good.begin(), good.begin() + static_cast<long>(size)); };
    bytes appended = good;
    appended.push_back(0);
    // A well-formed file whose ciphertext is one block short.
    bytes short_cipher = list_of({outer[0], bytes(outer[1].begin(), outer[1].end() - 16)});
    bytes odd_cipher = list_of({outer[0], bytes(outer[1].begin(), outer[1].end() - 1)});
    bytes long_iv = list_of({bytes(outer[0].size() + 1, 0), outer[1]});

    const auto corrupted = make_error_code(database_error::corrupted);
    struct Case {
        const char* name;
        bytes file;
        std::error_code expected;
    };
    const Case cases[] = {
        {"0 bytes", {}, corrupted},
        {"cut to 4 bytes", cut(4), corrupted},
        {"cut after the header", cut(8), corrupted},
        {"cut inside the IV", cut(14), corrupted},
        {"cut after the IV", cut(iv_end), corrupted},
        {"cut inside the ciphertext", cut(good.size() / 2), corrupted},
        {"last byte missing", cut(good.size() - 1), corrupted},
        {"a byte appended", appended, corrupted},
        {"ciphertext a block short", short_cipher, corrupted},
        {"ciphertext not whole blocks", odd_cipher, corrupted},
        {"IV of another size", long_iv, corrupted},
        {"flipped byte in the IV", flipped(12), corrupted},
        {"flipped byte in the first block", flipped(iv_end + 4), corrupted},
        {"flipped byte in the middle", flipped(iv_end + 4 + outer[1].size() / 2), corrupted},
        {"flipped last byte", flipped(good.size() - 1), corrupted},
        {"flipped length header", flipped(0), corrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(), c.file);
        Database database;
        std::error_code ec;
        EXPECT_FALSE(load_fresh(database, ec));
        EXPECT_EQ(ec, c.expected) << ec.message();
        EXPECT_TRUE(database.get_admin_list().empty());
        EXPECT_TRUE(database.get_user_list().empty());
        EXPECT_EQ(read_file(path()), c.file) << "a failed load never writes";
    }
}

// A file with the right key and digest whose plain text is no list of
// sections, or one without the identifiers' section that every save
// writes, as only a faulty writer holding the key could leave it: a load
// that took it for an empty database would have the next save, the daemon's
// stop among them, write that over the users. It is refused as damaged, and
// left alone.
TEST_F(DatabaseFile, APlainTextThatIsNoListIsRefusedAndLeftAlone)
{
    // The file a save would write around the plain text: zeros to the
    // block, the digest, all encrypted under a fresh IV.
    auto sealed = [&](bytes plain) {
        Database writer;
        open_new(writer, m_factory, m_keys);
        auto& cipher = writer.crypto_service();
        std::error_code ec;
        const bytes iv(cipher.get_iv_size(), 0x42);
        EXPECT_TRUE(cipher.set_iv(iv, ec)) << ec.message();
        plain.resize((plain.size() + cipher.get_block_size() - 1) / cipher.get_block_size() * cipher.get_block_size(),
                     0);
        Hasher hasher;
        EXPECT_TRUE(hasher.initialize(m_factory, ec)) << ec.message();
        const bytes digest = hasher.hash(plain, ec);
        plain.insert(plain.end(), digest.begin(), digest.end());
        const bytes encrypted = cipher.encrypt(plain, ec);
        EXPECT_EQ(encrypted.size(), plain.size()) << ec.message();
        return list_of({iv, encrypted});
    };
    struct Case {
        const char* name;
        bytes plain;
    };
    const Case cases[] = {
        {"no plain text at all", {}},
        {"a list of no section", hex("0000000000000000")},
        {"a list longer than the text", hex("e803000000000000 02000000 7369")},
        {"an item running past its list", hex("0600000000000000 64000000 7369")},
        {"text", text_bytes("not a database, but long enough for a block or two")},
        // A list that reads, of items that are no database's: nothing of
        // it is taken, and the identifiers' section is missing.
        {"a list of one empty item", list_of({{}})},
        {"a list of items that are no sections", list_of({text_bytes("not a section"), hex("0000")})},
        {"sections of no tag a save writes", list_of({list_of({hex("7a7a"), text_bytes("other")}), list_of({{0x73}})})},
        {"users but no identifiers' section", list_of({list_of({hex("7375"), make_user(2, "alice").serialize()})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = sealed(c.plain);
        write_file(path(), file);
        Database database;
        std::error_code ec;
        EXPECT_FALSE(load_fresh(database, ec));
        EXPECT_EQ(ec, make_error_code(database_error::corrupted)) << ec.message();
        EXPECT_TRUE(database.get_admin_list().empty());
        EXPECT_TRUE(database.get_user_list().empty());
        EXPECT_EQ(read_file(path()), file);
    }

    // The same way of sealing gives a file that loads, when the text is a
    // database's.
    write_sample();
    Database sample;
    std::error_code ec;
    ASSERT_TRUE(load_fresh(sample, ec)) << ec.message();
    write_file(path(), sealed(sample.serialize()));
    Database database;
    ASSERT_TRUE(load_fresh(database, ec)) << ec.message();
    EXPECT_EQ(encoded_admins(database), m_saved_admins);
}

// A save whose file has its name once the directory would not sync after
// the rename has landed: what the next load finds is what the caller keeps
// in memory, so it must answer success, and the backup beside it likewise.
TEST_F(DatabaseFile, ASaveWhoseDirectoryWillNotSyncHasLanded)
{
    write_sample();
    Database database;
    std::error_code ec;
    ASSERT_TRUE(load_fresh(database, ec)) << ec.message();
    ASSERT_TRUE(database.delete_user_entry(std::string("carol"), ec)) << ec.message();
    {
        refused_directory_sync refused;
        EXPECT_TRUE(database.backup(ec)) << ec.message();
        EXPECT_TRUE(database.save(ec)) << ec.message();
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(refused_directory_sync::refused(), 2);
    }

    Database saved;
    ASSERT_TRUE(load_fresh(saved, ec)) << ec.message();
    EXPECT_EQ(saved.select_user_entry(std::string("carol")), nullptr);
    EXPECT_NE(saved.select_user_entry(std::string("alice")), nullptr);
    Database backup;
    ASSERT_TRUE(load(backup, m_reader_factory, path() + ".back", m_keys.credentials(), ec)) << ec.message();
    EXPECT_NE(backup.select_user_entry(std::string("carol")), nullptr);
}

TEST_F(DatabaseFile, WrongCredentials)
{
    write_sample();
    const bytes good = read_file(path());

    // Another workstation's valid service keys open nothing here.
    const service_keys other = make_service(m_factory);
    Database stranger;
    std::error_code ec;
    EXPECT_FALSE(load(stranger, make_factory(), path(), other.credentials(), ec));
    EXPECT_EQ(ec, make_error_code(database_error::corrupted));

    // The right container with another password, or an upper-case one.
    std::wstring upper = m_keys.password;
    for (auto& c : upper)
        c = static_cast<wchar_t>(std::towupper(c));
    for (const std::wstring& password : {other.password, upper}) {
        Database database;
        ec.clear();
        EXPECT_FALSE(load(database, make_factory(), path(), {password, m_keys.container}, ec));
        EXPECT_EQ(ec, make_error_code(crypto_error::invalid_password));
    }

    // A damaged service container.
    bytes damaged = m_keys.container;
    damaged[damaged.size() / 2] ^= 0x40;
    Database database;
    ec.clear();
    EXPECT_FALSE(load(database, make_factory(), path(), {m_keys.password, damaged}, ec));
    EXPECT_EQ(ec, make_error_code(crypto_error::invalid_password));
    EXPECT_EQ(read_file(path()), good);
}

TEST_F(DatabaseFile, MissingFileIsNotFound)
{
    Database database;
    std::error_code ec;
    EXPECT_FALSE(load_fresh(database, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_EQ(database.path(), path());
    EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(DatabaseFile, IdentifiersAgreeWithTheUsersAfterALoad)
{
    {
        // Users filed under identifiers the allocator never gave out.
        Database database(path());
        open_new(database, m_factory, m_keys);
        std::error_code ec;
        ASSERT_TRUE(database.insert_admin_entry(make_admin(0, "root"), ec));
        ASSERT_TRUE(database.insert_user_entry(make_user(1, "alice"), ec));
        ASSERT_TRUE(database.insert_user_entry(make_user(5, "erin"), ec));
        database.update_storage(1, {});
        ASSERT_TRUE(database.save(ec)) << ec.message();
    }
    Database database;
    std::error_code ec;
    ASSERT_TRUE(load_fresh(database, ec)) << ec.message();
    const std::uint64_t id = database.id_manager().obtain_id();
    EXPECT_EQ(id, 6u);
    EXPECT_TRUE(database.insert_user_entry(make_user(id, "frank"), ec)) << ec.message();
}

TEST_F(DatabaseFile, ErrorAlreadyInTheCodeStopsTheSave)
{
    write_sample();
    const bytes before = read_file(path());
    Database database;
    std::error_code ec;
    ASSERT_TRUE(load_fresh(database, ec)) << ec.message();
    database.delete_user_entry(std::string("alice"), ec);
    ec = std::make_error_code(std::errc::io_error);
    EXPECT_FALSE(database.save(ec));
    EXPECT_EQ(ec, std::errc::io_error);
    EXPECT_EQ(read_file(path()), before);
}

TEST_F(DatabaseFile, SaveWithoutCipherWritesNothing)
{
    Database database(path());
    std::error_code ec;
    ASSERT_TRUE(database.crypto_service().initialize(m_factory, ec));
    EXPECT_FALSE(database.save(ec));
    EXPECT_EQ(ec, make_error_code(crypto_error::encryptor_not_created));
    EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(DatabaseFile, BackupCopiesAndKeepsTheFile)
{
    write_sample();
    const bytes first = read_file(path());
    const std::string back = path() + ".back";
    const mode_t old_umask = ::umask(0);

    Database database;
    std::error_code ec;
    ASSERT_TRUE(load_fresh(database, ec)) << ec.message();
    ASSERT_TRUE(database.backup(ec)) << ec.message();
    EXPECT_EQ(read_file(back), first);
    EXPECT_EQ(read_file(path()), first) << "the current file stays in place";
    EXPECT_EQ(mode_of(back), 0600u);

    ASSERT_TRUE(database.delete_user_entry(std::string("carol"), ec));
    ASSERT_TRUE(database.save(ec)) << ec.message();
    const bytes second = read_file(path());
    EXPECT_EQ(mode_of(path()), 0600u);

    // A second backup replaces the first.
    ASSERT_TRUE(database.backup(ec)) << ec.message();
    EXPECT_EQ(read_file(back), second);
    ::umask(old_umask);

    // The previous file still loads.
    write_file(path(), first);
    Database previous;
    ASSERT_TRUE(load_fresh(previous, ec)) << ec.message();
    EXPECT_NE(previous.select_user_entry(std::string("carol")), nullptr);

    // Nothing but the files themselves is left behind.
    EXPECT_EQ(names_in(m_dir.path()), (std::vector<std::string>{"database.bin", "database.bin.back", "service.bin"}));
}

// The service file, the database file and its backup are read into storage
// that is wiped when it is given back. A large stored blob makes the database
// file bigger than anything the crypto library keeps in such storage by
// itself, so a block at least the file's size can only be the file's.
TEST_F(DatabaseFile, FilesHoldingSecretsAreReadIntoWipedStorage)
{
    std::error_code ec;
    {
        Database database(path());
        open_new(database, m_factory, m_keys);
        database.update_storage(7, bytes(256 * 1024, 0x3c));
        ASSERT_TRUE(database.save(ec)) << ec.message();
    }
    const auto credentials = service_file::read(m_dir / "service.bin", ec);
    ASSERT_FALSE(ec) << ec.message();
    Database loaded;
    ASSERT_TRUE(load(loaded, m_reader_factory, path(), credentials, ec)) << ec.message();

    struct Case {
        const char* name;
        std::string file;
        std::function<bool(std::error_code&)> read;
    };
    const Case cases[] = {
        {"service file", m_dir / "service.bin",
         [&](std::error_code& e) { return !service_file::read(m_dir / "service.bin", e).second.empty(); }},
        {"database file", path(),
         [&](std::error_code& e) {
             Database database;
             return load(database, m_reader_factory, path(), credentials, e);
         }},
        {"backup", path(), [&](std::error_code& e) { return loaded.backup(e); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t size = std::filesystem::file_size(c.file);
        std::error_code read_ec;
        secret_probe probe;
        EXPECT_TRUE(c.read(read_ec)) << read_ec.message();
        EXPECT_GE(probe.largest(), size);
        EXPECT_EQ(probe.dirty(), 0u);
    }
}

TEST_F(DatabaseFile, FailedBackupStopsTheSave)
{
    Database database;
    std::error_code ec;
    write_sample();
    ASSERT_TRUE(load_fresh(database, ec)) << ec.message();
    ASSERT_TRUE(std::filesystem::remove(path()));
    EXPECT_FALSE(database.backup(ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(database.save(ec));
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_FALSE(std::filesystem::exists(path() + ".back"));
}

TEST_F(DatabaseFile, PlainTextSectionsAsFound)
{
    // Sections are read in file order: an unknown tag is skipped, a repeated
    // one applied again, and the first entry under an identifier stays.
    auto section = [](unsigned short tag, std::vector<bytes> items) {
        items.insert(items.begin(), cast::to_vector<unsigned short>(tag));
        return list_of(items);
    };
    Serializer storage_list;
    storage_list.push_back(list_of({cast::to_vector<unsigned long>(4), {9, 9}}));
    const bytes plain = list_of({
        section(0x7a7a, {make_admin(3, "ghost").serialize()}),
        section(0x6173, {make_admin(0, "root").serialize(), make_admin(0, "impostor").serialize()}),
        list_of({{0x73}}),
        section(0x6173, {make_admin(1, "second").serialize()}),
        section(0x7573, {make_user(2, "alice").serialize()}),
        section(0x6473, {storage_list.serialize()}),
    });
    Database database;
    EXPECT_TRUE(database.deserialize(bytes(plain)));
    EXPECT_EQ(database.get_admin_list().size(), 2u);
    EXPECT_EQ(database.select_admin_entry(0)->get_name(), "root");
    EXPECT_EQ(database.select_admin_entry(3), nullptr);
    EXPECT_EQ(database.get_from_storage(4), (bytes{9, 9}));
    EXPECT_EQ(database.id_manager().obtain_id(), 3u) << "no identifier section: the users still count";

    Database empty;
    EXPECT_FALSE(empty.deserialize(list_of({})));
}

TEST_F(DatabaseFile, FilesAreOwnerOnlyWhateverTheUmask)
{
    const mode_t old_umask = ::umask(0);
    write_sample();
    ::umask(old_umask);
    EXPECT_EQ(mode_of(path()), 0600u);
    EXPECT_EQ(mode_of(m_dir / "service.bin"), 0600u);
}

TEST(ServiceFile, PasswordAndLayout)
{
    TempDir dir;
    bytes seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<unsigned char>(i * 9);
    const std::wstring password = service_file::password(seed);
    EXPECT_EQ(password.size(), 64u);
    EXPECT_EQ(password.substr(0, 8), L"0009121b");
    EXPECT_EQ(password.substr(56), L"fc050e17");

    std::error_code ec;
    const mode_t old_umask = ::umask(0);
    ASSERT_TRUE(service_file::write(dir / "service.bin", seed, {0xc0, 0xc1}, ec));
    ::umask(old_umask);
    EXPECT_EQ(mode_of(dir / "service.bin"), 0600u);
    bytes expected = seed;
    expected.insert(expected.end(), {0xc0, 0xc1});
    EXPECT_EQ(read_file(dir / "service.bin"), expected);

    const auto credentials = service_file::read(dir / "service.bin", ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(credentials.first, password);
    EXPECT_EQ(credentials.second, (bytes{0xc0, 0xc1}));

    // A seed of another size or no container is refused, and nothing written.
    EXPECT_FALSE(service_file::write(dir / "other.bin", bytes(31), {1}, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    ec.clear();
    EXPECT_FALSE(service_file::write(dir / "other.bin", seed, {}, ec));
    EXPECT_FALSE(std::filesystem::exists(dir / "other.bin"));
}

TEST(ServiceFile, MissingOrShortFile)
{
    TempDir dir;
    std::error_code ec;
    auto missing = service_file::read(dir / "service.bin", ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(missing.first.empty());
    EXPECT_TRUE(missing.second.empty());

    for (std::size_t size : {0u, 31u, 32u}) {
        write_file(dir / "service.bin", bytes(size, 7));
        ec.clear();
        const auto credentials = service_file::read(dir / "service.bin", ec);
        EXPECT_FALSE(ec) << size;
        EXPECT_TRUE(credentials.second.empty()) << size;
    }
}

namespace {

// The plain text of a database holding one administrator and one stored
// blob, written out by hand from the file format: sections in their order
// (administrators, users only when there are some, storage, identifiers),
// each a list led by its two-letter tag, little-endian throughout.
const bytes plain_golden = hex("c300000000000000"
                               // administrators: "as", then the entry
                               "52000000"
                               "  4a00000000000000"
                               "  02000000 7361"
                               "  40000000"
                               "    3800000000000000"
                               "    08000000 0000000000000000"  // id 0
                               "    08000000 00f1536500000000"  // container time
                               "    04000000 726f6f74"          // name
                               "    01000000 c0"                // container
                               "    00000000"                   // public key
                               "    01000000 aa"                // parameter
                               "    01000000 5a"                // symmetric material
                               "    01000000 11"                // hash
                               // storage: "ds", then the storage list of (index, blob) pairs
                               "37000000"
                               "  2f00000000000000"
                               "  02000000 7364"
                               "  25000000"
                               "    1d00000000000000"
                               "    19000000"
                               "      1100000000000000"
                               "      08000000 0100000000000000"
                               "      01000000 ab"
                               // identifiers: "is", then next 1, none used, none released
                               "2e000000"
                               "  2600000000000000"
                               "  02000000 7369"
                               "  1c000000"
                               "    1400000000000000"
                               "    08000000 0100000000000000"
                               "    00000000"
                               "    00000000");

db::AdminEntry golden_admin()
{
    db::AdminEntry admin(0);
    admin.set_name("root");
    admin.set_container(
        {0xc0}, [](const bytes&) { return bytes{0x11}; }, 1700000000);
    admin.set_parameter({0xaa});
    admin.set_symmetric_material({0x5a});
    return admin;
}

// AES-256-CBC without padding, straight from OpenSSL: an oracle that shares
// nothing with the database's own cipher.
bytes aes256_cbc_decrypt(const bytes& key, const bytes& iv, const bytes& ciphertext)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bytes out(ciphertext.size());
    int n = 0;
    const bool ok = ctx != nullptr &&
                    EVP_DecryptInit_ex2(ctx, EVP_aes_256_cbc(), key.data(), iv.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_DecryptUpdate(ctx, out.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? out : bytes();
}

bytes sha256(const bytes& data)
{
    bytes digest(32);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace

TEST(PlainText, GoldenBytesOfEverySectionKind)
{
    Database database;
    std::error_code ec;
    ASSERT_TRUE(database.insert_admin_entry(golden_admin(), ec));
    database.update_storage(1, {0xab});
    EXPECT_EQ(database.serialize(), plain_golden);

    Database read;
    ASSERT_TRUE(read.deserialize(bytes(plain_golden)));
    ASSERT_NE(read.select_admin_entry(0), nullptr);
    EXPECT_EQ(read.select_admin_entry(0)->serialize(), golden_admin().serialize());
    EXPECT_EQ(read.get_from_storage(1), bytes{0xab});
    EXPECT_EQ(read.id_manager().obtain_id(), 1u);
}

// Lying lengths and cut lists anywhere in the plain text: the reader takes
// what is well formed and never reads outside its buffers (each variant is an
// allocation of its own size, so the address sanitizer sees any over-read).
TEST(PlainText, AnyDamageIsReadWithoutOverreading)
{
    for (std::size_t i = 0; i < plain_golden.size(); ++i) {
        for (unsigned char value : {0x00, 0x7f, 0xff}) {
            bytes damaged = plain_golden;
            damaged[i] = value;
            Database database;
            database.deserialize(std::move(damaged));
            EXPECT_NE(database.id_manager().obtain_id(), 0u) << i;
        }
        Database database;
        database.deserialize(bytes(plain_golden.begin(), plain_golden.begin() + static_cast<long>(i)));
        EXPECT_NE(database.id_manager().obtain_id(), 0u) << i;
    }
}

// The file checked with nothing of the database's own crypto: the key is the
// one the service container gives for the service password, the cipher
// AES-256-CBC under the file's IV, the text P padded with zeros to the block
// and followed by its SHA-256.
TEST_F(DatabaseFile, FileIsTheEncryptedPlainTextAndItsDigest)
{
    Database database(path());
    open_new(database, m_factory, m_keys);
    std::error_code ec;
    ASSERT_TRUE(database.insert_admin_entry(golden_admin(), ec));
    database.update_storage(1, {0xab});
    ASSERT_TRUE(database.save(ec)) << ec.message();

    crypto_service service;
    ASSERT_TRUE(service.initialize(m_factory, ec));
    ASSERT_TRUE(service.import_container(m_keys.password, m_keys.container, ec));
    key_manager manager;
    ASSERT_TRUE(manager.initialize(m_factory));
    const bytes key =
        manager.extract_raw_key(m_keys.password, service.get_symmetric_key_container(m_keys.password), ec);
    ASSERT_EQ(key.size(), 32u) << ec.message();

    const bytes file = read_file(path());
    const auto outer = items_of(file);
    ASSERT_EQ(outer.size(), 2u);
    ASSERT_EQ(outer[0].size(), 16u);
    const bytes text = aes256_cbc_decrypt(key, outer[0], outer[1]);
    bytes t = plain_golden;
    t.resize((t.size() + 15) / 16 * 16, 0);
    bytes expected = t;
    const bytes digest = sha256(t);
    expected.insert(expected.end(), digest.begin(), digest.end());
    EXPECT_EQ(text, expected);
}

namespace {

// The plain text built the plain way, from the file format: every level a
// list of its own through Serializer, copied into the level above. The
// database writes it straight into one buffer and reads it from views; this
// is what both must give.
bytes plain_admin(db::AdminEntry admin)
{
    return list_of({cast::to_vector<std::uint64_t>(admin.get_id()),
                    cast::to_vector<std::int64_t>(admin.get_container_creation_time()), text_bytes(admin.name()),
                    admin.get_container(), admin.get_public_key(), admin.get_parameter(),
                    admin.get_symmetric_material(), admin.hash()});
}

bytes plain_disk(db::DiskEntry disk)
{
    return list_of({cast::to_vector<std::uint64_t>(disk.get_size()), text_bytes(disk.get_path()),
                    text_bytes(disk.get_mount_directory()), text_bytes(disk.get_fs()), disk.guid().get(),
                    disk.get_hash(), cast::to_vector<int>(static_cast<int>(disk.get_status())),
                    cast::to_vector<std::int64_t>(disk.get_creation_time())});
}

bytes plain_user(db::UserEntry user)
{
    return list_of({cast::to_vector<std::uint64_t>(user.get_id()),
                    cast::to_vector<std::int64_t>(user.get_container_creation_time()), text_bytes(user.name()),
                    plain_disk(user.disk()), user.get_container(), user.get_public_key(), user.get_parameter(),
                    user.get_symmetric_material(), user.get_encrypted_key(), user.hash()});
}

bytes tag(db::DatabaseStorageSignature signature)
{
    return cast::to_vector<unsigned short>(static_cast<unsigned short>(signature));
}

// The store's own iteration order for the entries; the storage map is built
// the same way as the store's, so it runs in the same order.
bytes plain_text(Database& database, const std::unordered_map<db::DatabaseStorageIndex, bytes>& storage)
{
    std::vector<bytes> sections;
    std::vector<bytes> admins{tag(db::DatabaseStorageSignature::admins)};
    for (auto* admin : database.get_admin_list())
        admins.push_back(plain_admin(*admin));
    if (admins.size() > 1)
        sections.push_back(list_of(admins));
    std::vector<bytes> users{tag(db::DatabaseStorageSignature::users)};
    for (auto* user : database.get_user_list())
        users.push_back(plain_user(*user));
    if (users.size() > 1)
        sections.push_back(list_of(users));
    if (!storage.empty()) {
        std::vector<bytes> pairs;
        for (const auto& [index, blob] : storage)
            pairs.push_back(list_of({cast::to_vector<unsigned long>(index), blob}));
        sections.push_back(list_of({tag(db::DatabaseStorageSignature::storage), list_of(pairs)}));
    }
    sections.push_back(list_of({tag(db::DatabaseStorageSignature::ids), database.id_manager().save()}));
    return list_of(sections);
}

// A store read back holds what was written, entry by entry (a map filled
// in another order may run in another order), and writes the plain way. (Its
// identifiers are reconciled with the users read, so they are not compared.)
void expect_same_store(Database& read, Database& written,
                       const std::unordered_map<db::DatabaseStorageIndex, bytes>& storage)
{
    const auto plain_entries = [](Database& database) {
        std::map<std::uint64_t, bytes> admins;
        std::map<std::uint64_t, bytes> users;
        for (auto* admin : database.get_admin_list())
            admins[admin->get_id()] = plain_admin(*admin);
        for (auto* user : database.get_user_list())
            users[user->get_id()] = plain_user(*user);
        return std::make_pair(admins, users);
    };
    EXPECT_TRUE(plain_entries(read) == plain_entries(written));
    for (const auto& [index, blob] : storage)
        EXPECT_TRUE(read.get_from_storage(index) == blob) << index;
    // The entries in the order of the store read; the blobs' order is its
    // own when there are several.
    if (storage.size() <= 1) {
        EXPECT_TRUE(read.serialize() == plain_text(read, storage));
    }
}

bytes filler(std::size_t n, unsigned char seed)
{
    bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(seed + i * 7);
    return out;
}

}  // namespace

// Stores of every shape, from the identifiers alone to items over 64 KiB, a
// thousand users and files of megabytes, and plain texts of every length
// modulo the block: the text written into one buffer is the plain one; the
// file is that text padded and followed by its digest, encrypted (checked
// with OpenSSL alone); the text read back from views, from memory and from
// the file, is written again unchanged; and every entry encodes as the plain
// way gives it.
TEST_F(DatabaseFile, OneBufferGivesTheBytesOfThePlainWay)
{
    struct shape {
        const char* what;
        std::size_t admins;
        std::size_t users;
        std::size_t field;       // bytes of each key field
        std::size_t name_extra;  // bytes added to the administrators' names
        std::vector<std::pair<db::DatabaseStorageIndex, std::size_t>> blobs;
    };
    std::vector<shape> shapes = {
        {"the identifiers alone", 0, 0, 0, 0, {}},
        {"one administrator with empty fields", 1, 0, 0, 0, {}},
        {"administrators and users with disks and storage", 3, 5, 7, 0, {{1, 3}, {0, 0}, {~0ul, 1}}},
        {"items over 64 KiB", 1, 2, 70000, 0, {{2, 70000}}},
        {"storage alone", 0, 0, 0, 0, {{7, 1}, {8, 0}}},
        {"a thousand users", 1, 1000, 33, 0, {}},
        // Several runs of pages, given back while the entries after them are
        // still to be read.
        {"megabytes of users and storage", 1, 40, 60000, 0, {{3, 3 << 20}, {4, 5}}},
    };
    for (std::size_t extra = 1; extra <= 16; ++extra)
        shapes.push_back({"one more byte of name", 1, 1, 5, extra, {}});

    crypto_service service;
    std::error_code ec;
    ASSERT_TRUE(service.initialize(m_factory, ec));
    ASSERT_TRUE(service.import_container(m_keys.password, m_keys.container, ec));
    key_manager manager;
    ASSERT_TRUE(manager.initialize(m_factory));
    const bytes key =
        manager.extract_raw_key(m_keys.password, service.get_symmetric_key_container(m_keys.password), ec);
    ASSERT_EQ(key.size(), 32u) << ec.message();

    std::vector<std::size_t> remainders;
    for (const shape& s : shapes) {
        SCOPED_TRACE(std::string(s.what) + ", name extra " + std::to_string(s.name_extra));
        Database database(path());
        open_new(database, m_factory, m_keys);
        const std::string padding(s.name_extra, 'n');
        for (std::size_t i = 0; i < s.admins; ++i) {
            db::AdminEntry admin = make_admin(database.id_manager().obtain_id(), "admin" + std::to_string(i) + padding);
            admin.set_public_key(filler(s.field, 1));
            admin.set_parameter(filler(s.field, 2));
            admin.set_symmetric_material(filler(s.field, 6));
            admin.set_container(
                filler(s.field, static_cast<unsigned char>(i)),
                [i](const bytes&) {
                    return bytes{0x10, static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8)};
                },
                1700000000);
            ASSERT_TRUE(database.insert_admin_entry(std::move(admin), ec)) << ec.message();
        }
        for (std::size_t i = 0; i < s.users; ++i) {
            db::UserEntry user = make_user(database.id_manager().obtain_id(), "user" + std::to_string(i));
            user.set_symmetric_material(filler(s.field, 3));
            user.get_encrypted_key() = filler(s.field, 4);
            if (i % 2 == 0)
                give_disk(user, DiskStateInfo::created);
            ASSERT_TRUE(database.insert_user_entry(std::move(user), ec)) << ec.message();
        }
        std::unordered_map<db::DatabaseStorageIndex, bytes> storage;
        for (const auto& [index, size] : s.blobs) {
            storage.try_emplace(index, filler(size, 5));
            database.update_storage(index, filler(size, 5));
        }

        const bytes plain = plain_text(database, storage);
        EXPECT_TRUE(database.serialize() == plain);
        for (auto* admin : database.get_admin_list())
            EXPECT_TRUE(admin->serialize() == plain_admin(*admin)) << admin->name();
        for (auto* user : database.get_user_list())
            EXPECT_TRUE(user->serialize() == plain_user(*user)) << user->name();
        Database from_memory;
        ASSERT_TRUE(from_memory.deserialize(bytes(plain)));
        expect_same_store(from_memory, database, storage);

        ASSERT_TRUE(database.save(ec)) << ec.message();
        const auto outer = items_of(read_file(path()));
        ASSERT_EQ(outer.size(), 2u);
        bytes t = plain;
        t.resize((t.size() + 15) / 16 * 16, 0);
        bytes expected = t;
        const bytes digest = sha256(t);
        expected.insert(expected.end(), digest.begin(), digest.end());
        EXPECT_TRUE(aes256_cbc_decrypt(key, outer[0], outer[1]) == expected);
        remainders.push_back(plain.size() % 16);

        Database from_file;
        ASSERT_TRUE(load_fresh(from_file, ec)) << ec.message();
        expect_same_store(from_file, database, storage);
    }
    std::sort(remainders.begin(), remainders.end());
    remainders.erase(std::unique(remainders.begin(), remainders.end()), remainders.end());
    EXPECT_EQ(remainders.size(), 16u) << "some lengths modulo the block were never written";
}

TEST_F(DatabaseFile, EveryTruncationIsCorrupted)
{
    {
        Database database(path());
        open_new(database, m_factory, m_keys);
        std::error_code ec;
        ASSERT_TRUE(database.insert_admin_entry(golden_admin(), ec));
        ASSERT_TRUE(database.save(ec)) << ec.message();
    }
    const bytes good = read_file(path());
    for (std::size_t n = 0; n < good.size(); ++n) {
        write_file(path(), bytes(good.begin(), good.begin() + static_cast<long>(n)));
        Database database;
        std::error_code ec;
        EXPECT_FALSE(load_fresh(database, ec)) << n;
        EXPECT_EQ(ec, make_error_code(database_error::corrupted)) << n << ": " << ec.message();
    }
}

// A process killed at any moment of a save leaves the previous file or the
// new one, never a part of either.
TEST_F(DatabaseFile, KilledWhileSavingLeavesAWholeFile)
{
    write_sample();
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            Database database;
            std::error_code ec;
            if (!load_fresh(database, ec))
                ::_exit(1);
            // Large enough that a write takes a while.
            if (database.select_user_entry(std::string("big")) == nullptr)
                database.insert_user_entry(make_user(database.id_manager().obtain_id(), "big"), ec);
            database.select_user_entry(std::string("big"))
                ->set_symmetric_material(bytes(4 << 20, static_cast<unsigned char>(round)));
            for (;;)
                database.save(ec);
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(20000, 400000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        Database database;
        std::error_code ec;
        ASSERT_TRUE(load_fresh(database, ec)) << "round " << round << ": " << ec.message();
        EXPECT_EQ(encoded_admins(database), m_saved_admins);
    }
}
