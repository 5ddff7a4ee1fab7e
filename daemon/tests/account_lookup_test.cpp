// The account database's answers as the daemon reads them back from the
// step that asked: numbers, an unknown name, a name the database would cut.
#include "account_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

TEST(AccountLookup, NamesReadBackAsTheDatabaseHasThem)
{
    // Each row gives the login passed to id_of, whether the account database should find it, and a
    // name for the trace; only root is expected to be found.
    const struct {
        const char* what;
        std::string login;
        bool found;
    } rows[] = {
        {"root", "root", true},
        {"an unknown name", "no-such-account-here", false},
        {"no name", "", false},
        {"a name the database would cut at its NUL", std::string("root\0x", 6), false},
        {"a name longer than any login", std::string(4096, 'a'), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Both ids start away from root's 0, so a found row that left them unset fails the checks
        // below.
        uid_t uid = 77;
        gid_t gid = 77;
        std::error_code ec;
        EXPECT_EQ(account_lookup::id_of(row.login, uid, gid, ec), row.found);
        if (row.found) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(uid, 0u);
            EXPECT_EQ(gid, 0u);
        } else {
            // Every name not found (unknown, empty, cut at a NUL, or too long) reads back as the
            // same generic ENOENT.
            EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category())) << ec.message();
        }
    }
}

TEST(AccountLookup, NumbersReadBackAsTheirNames)
{
    std::string login;
    std::error_code ec;
    ASSERT_TRUE(account_lookup::name_of(0, login, ec)) << ec.message();
    EXPECT_EQ(login, "root");
    // A number the test expects no account to have: name_of refuses it with ENOENT, as for an
    // unknown name.
    EXPECT_FALSE(account_lookup::name_of(4294967000u, login, ec));
    EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category())) << ec.message();
}

TEST(AccountLookup, RightsCarryEveryGroup)
{
    safe_files::account_rights rights;
    std::error_code ec;
    ASSERT_TRUE(account_lookup::rights_of(0, rights, ec)) << ec.message();
    EXPECT_EQ(rights.uid, 0u);
    EXPECT_EQ(rights.gid, 0u);
    // Root's own group must be among the groups the rights carry.
    EXPECT_NE(std::find(rights.groups.begin(), rights.groups.end(), 0u), rights.groups.end());

    safe_files::account_rights expected;
    // The groups must equal what safe_files::rights_of reads for the same account.
    ASSERT_TRUE(safe_files::rights_of(0, expected, ec)) << ec.message();
    EXPECT_EQ(rights.groups, expected.groups);

    EXPECT_FALSE(account_lookup::rights_of(4294967000u, rights, ec));
    EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category())) << ec.message();
}

}  // namespace
