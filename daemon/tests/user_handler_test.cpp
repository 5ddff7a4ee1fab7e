// What the user workers decide without a bus: which names may be
// registered, and Remove on a database in memory.
#include "user_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "database/database.h"
#include "database/database_error.h"
#include "nrvctl_error.h"

namespace {

TEST(UserName, OnlyNamesThatAreSafeAsPathBusNameAndXml)
{
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"alice", true},
        {"_a", true},
        {"a-b", true},
        {"A_9-z", true},
        {std::string(32, 'u'), true},
        {std::string(33, 'u'), false},
        {"", false},
        {"../x", false},
        {"a/b", false},
        {"a\"b", false},
        {"x<y", false},
        {"a&b", false},
        {"1abc", false},
        {"-a", false},
        {"a b", false},
        {"a.b", false},
        {"\xc3\xa9t\xc3\xa9", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(user_handler::is_valid_name(c.name), c.valid);
    }
}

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

TEST_F(remove_user_test, RemovesAnUnmountedUserAndReleasesItsIdentifier)
{
    add("alice");
    const std::uint64_t id = add("bob");
    std::error_code ec;
    EXPECT_FALSE(user_handler::remove_by_name(m_database, "bob", ec).empty());
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(m_database.is_user_entry("bob"));
    EXPECT_TRUE(m_database.is_user_entry("alice"));
    EXPECT_EQ(m_database.id_manager().obtain_id(), id);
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
