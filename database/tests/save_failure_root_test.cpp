// A save that fails part way, on a full or a read-only file system, leaves the
// previous database file in place and loadable. Runs in a private mount
// namespace with a small tmpfs of its own.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "database/database_error.h"
#include "test_keys.h"
#include "testsupport/mount_sandbox.h"

using namespace dbtest;

namespace {

db::UserEntry make_user(std::uint64_t id, std::size_t material_size)
{
    db::UserEntry user(id);
    user.set_name("user" + std::to_string(id));
    user.set_container(
        bytes(8, static_cast<unsigned char>(id)), [](const bytes& c) { return c; }, 1700000000);
    user.set_symmetric_material(bytes(material_size, 0x5c));
    return user;
}

class FailedSave : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for a private mount namespace";
        std::error_code ec;
        ASSERT_TRUE(m_sandbox.enter(ec)) << ec.message();
        // Room for the first database and its backup, not for a much larger one.
        ASSERT_TRUE(m_sandbox.mount_tmpfs(m_dir.path(), "size=256k,mode=0700", ec)) << ec.message();

        m_keys = make_service(m_factory);
        ASSERT_TRUE(service_file::write(m_dir / "service.bin", m_keys.seed, m_keys.container, ec)) << ec.message();
        Database database(path());
        open_new(database, m_factory, m_keys);
        ASSERT_TRUE(database.insert_user_entry(make_user(1, 1000), ec));
        ASSERT_TRUE(database.save(ec)) << ec.message();
        m_original = read_file(path());
    }

    // The database as it stands on disk, loaded by a fresh process.
    void expect_original_loads()
    {
        EXPECT_EQ(read_file(path()), m_original);
        Database database;
        std::error_code ec;
        ASSERT_TRUE(load(database, make_factory(), path(), m_keys.credentials(), ec)) << ec.message();
        EXPECT_EQ(database.get_user_list().size(), 1u);
        EXPECT_NE(database.select_user_entry(1), nullptr);
    }

    bool open_saved(Database& database)
    {
        std::error_code ec;
        const bool loaded = load(database, make_factory(), path(), m_keys.credentials(), ec);
        EXPECT_TRUE(loaded) << ec.message();
        return loaded;
    }

    // Eight users of 64 KiB each: more than the file system holds.
    static void grow_past_free_space(Database& database)
    {
        std::error_code ec;
        for (std::uint64_t id = 2; id < 10; ++id)
            ASSERT_TRUE(database.insert_user_entry(make_user(id, 64 * 1024), ec)) << ec.message();
    }

    std::string path() const { return m_dir / "database.bin"; }

    TempDir m_dir;
    // Declared after the folder it mounts on: unmounted before that goes.
    nrvtest::mount_sandbox m_sandbox;
    crypto_factory m_factory = make_factory();
    service_keys m_keys;
    bytes m_original;
};

}  // namespace

TEST_F(FailedSave, FullFileSystemKeepsThePreviousFile)
{
    Database database;
    ASSERT_TRUE(open_saved(database));
    grow_past_free_space(database);
    std::error_code ec;

    EXPECT_FALSE(database.save(ec));
    EXPECT_EQ(ec, std::errc::no_space_on_device) << ec.message();
    expect_original_loads();
    EXPECT_EQ(names_in(m_dir.path()), (std::vector<std::string>{"database.bin", "service.bin"}))
        << "no temporary file is left behind";

    // The store keeps its changes and a later save, with room, succeeds.
    ASSERT_EQ(::mount(nullptr, m_dir.path().c_str(), nullptr, MS_REMOUNT, "size=4m"), 0) << std::strerror(errno);
    ec.clear();
    ASSERT_TRUE(database.save(ec)) << ec.message();
    Database reloaded;
    ASSERT_TRUE(open_saved(reloaded));
    EXPECT_EQ(reloaded.get_user_list().size(), 9u);
}

TEST_F(FailedSave, BackupThenSaveOnAFullFileSystem)
{
    Database database;
    ASSERT_TRUE(open_saved(database));
    grow_past_free_space(database);
    std::error_code ec;

    // As the daemon registers a user: backup, then save with the same code.
    database.backup(ec);
    EXPECT_FALSE(database.save(ec));
    EXPECT_TRUE(ec);
    expect_original_loads();
    EXPECT_EQ(read_file(path() + ".back"), m_original);
}

TEST_F(FailedSave, ReadOnlyFileSystemKeepsThePreviousFile)
{
    Database database;
    ASSERT_TRUE(open_saved(database));
    std::error_code ec;
    ASSERT_TRUE(database.insert_user_entry(make_user(2, 10), ec));
    ASSERT_EQ(::mount(nullptr, m_dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    EXPECT_FALSE(database.backup(ec));
    EXPECT_EQ(ec, std::errc::read_only_file_system) << ec.message();
    EXPECT_FALSE(database.save(ec)) << "a failed backup stops the save";
    ec.clear();
    EXPECT_FALSE(database.save(ec));
    EXPECT_EQ(ec, std::errc::read_only_file_system) << ec.message();
    expect_original_loads();
}
