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
