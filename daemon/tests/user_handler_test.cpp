// What the user workers decide without a bus: Remove on a database in
// memory. Which names may be registered is session's one check of a login
// (session/tests/bus_names_test.cpp).
#include "user_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "database/database.h"
#include "database/database_error.h"
#include "nrvctl_error.h"
#include "refused_sync.h"
#include "test_keys.h"

namespace {

class remove_user_test : public ::testing::Test {
protected:
    std::uint64_t add(const std::string& name)
    {
        db::UserEntry entry(m_database.id_manager().obtain_id());
        entry.set_name(name);
        // Each entry its own container digest, as registered users have.
        entry.set_container(
            {},
            [&name](const std::vector<unsigned char>&) { return std::vector<unsigned char>(name.begin(), name.end()); },
            0);
        const std::uint64_t id = entry.get_id();
        std::error_code ec;
        EXPECT_TRUE(m_database.insert_user_entry(std::move(entry), ec)) << ec.message();
        return id;
    }

    Database m_database;
};

// A removal answered Success has been saved (the whole-system tests see it
// hold across a kill): a database that cannot be saved, as this one without
// its keys, keeps the user, in memory too, and the identifier stays taken.
TEST_F(remove_user_test, ARemovalWhoseSaveFailsKeepsTheUserAndItsIdentifier)
{
    add("alice");
    const std::uint64_t id = add("bob");
    std::error_code ec;
    EXPECT_TRUE(user_handler::remove_by_name(m_database, "bob", ec).empty());
    EXPECT_TRUE(ec);
    EXPECT_TRUE(m_database.is_user_entry("bob"));
    EXPECT_TRUE(m_database.is_user_entry("alice"));
    EXPECT_NE(m_database.id_manager().obtain_id(), id);
}

// A save that landed is what the file holds, whatever the directory's sync
// said after the rename: the removal answered Success stays made in memory
// as in the file, and the user's identifier is free again.
TEST(remove_saved_user_test, ARemovalWhoseDirectoryWillNotSyncAfterTheSaveHolds)
{
    dbtest::TempDir dir;
    const crypto_factory factory = dbtest::make_factory();
    const dbtest::service_keys keys = dbtest::make_service(factory);
    Database database(dir / "database.bin");
    dbtest::open_new(database, factory, keys);
    std::error_code ec;
    std::uint64_t bob = 0;
    for (const char* name : {"alice", "bob"}) {
        db::UserEntry entry(database.id_manager().obtain_id());
        entry.set_name(name);
        entry.set_container(
            {}, [name](const std::vector<unsigned char>&) { return dbtest::text_bytes(name); }, 0);
        bob = entry.get_id();
        ASSERT_TRUE(database.insert_user_entry(std::move(entry), ec)) << ec.message();
    }
    ASSERT_TRUE(database.save(ec)) << ec.message();

    {
        refused_directory_sync refused;
        EXPECT_FALSE(user_handler::remove_by_name(database, "bob", ec).empty()) << ec.message();
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_GT(refused_directory_sync::refused(), 0);
    }
    EXPECT_FALSE(database.is_user_entry("bob"));
    EXPECT_EQ(database.id_manager().obtain_id(), bob);

    Database saved;
    ASSERT_TRUE(dbtest::load(saved, dbtest::make_factory(), dir / "database.bin", keys.credentials(), ec))
        << ec.message();
    EXPECT_FALSE(saved.is_user_entry("bob"));
    EXPECT_TRUE(saved.is_user_entry("alice"));
}

TEST_F(remove_user_test, RefusesAnUnknownNameAndAUserWhoseDiskIsMounted)
{
    const std::uint64_t id = add("alice");
    m_database.select_user_entry("alice")->disk().state().set_mount(true);

    const struct {
        const char* name;
        nrvctl_error expected;
    } cases[] = {{"alice", nrvctl_error::disk_already_mounted},
                 {"nobody", nrvctl_error::user_not_exist},
                 {"", nrvctl_error::user_not_exist}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        EXPECT_TRUE(user_handler::remove_by_name(m_database, c.name, ec).empty());
        EXPECT_EQ(ec, c.expected);
    }
    ASSERT_TRUE(m_database.is_user_entry("alice"));
    EXPECT_NE(m_database.id_manager().obtain_id(), id);
}

}  // namespace
