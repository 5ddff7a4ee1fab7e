// The entry store: its insert, delete and look-up rules, and the "database"
// error category.

#include <gtest/gtest.h>

#include <functional>

#include "database/database.h"
#include "database/database_error.h"
#include "test_support.h"

using namespace dbtest;

namespace {

// Builds an administrator whose container is the single byte hash. The digest is the identity, so
// the registered container hash is that same byte, which the look-up tests query directly.
db::AdminEntry admin(std::uint64_t id, const std::string& name, unsigned char hash)
{
    db::AdminEntry entry(id);
    entry.set_name(name);
    entry.set_container(
        {hash}, [](const bytes& c) { return c; }, 100);
    return entry;
}

// The user counterpart of admin: with the identity digest, the registered hash is the one byte
// passed as hash.
db::UserEntry user(std::uint64_t id, const std::string& name, unsigned char hash)
{
    db::UserEntry entry(id);
    entry.set_name(name);
    entry.set_container(
        {hash}, [](const bytes& c) { return c; }, 100);
    return entry;
}

// root (id 0, hash 0xa0) and alice (id 1, hash 0xb1).
void fill(Database& database)
{
    // An ASSERT failure here returns only from fill, not from the calling test, which then goes on
    // with a partly filled store.
    std::error_code ec;
    ASSERT_TRUE(database.insert_admin_entry(admin(0, "root", 0xa0), ec));
    ASSERT_TRUE(database.insert_user_entry(user(1, "alice", 0xb1), ec));
}

// Wraps the enum in a std::error_code so the case table and the comparisons all work on one type.
std::error_code code(database_error e)
{
    return make_error_code(e);
}

}  // namespace

// Each case runs on a fresh store holding root and alice, so one refused or accepted operation
// never affects the next.
TEST(Store, InsertAndDeleteRules)
{
    struct Case {
        const char* name;
        std::function<bool(Database&, std::error_code&)> operation;
        // A default-constructed code tests false, so a case expects success exactly when this is
        // empty.
        std::error_code expected;  // empty for success
        std::size_t admins_after;
        std::size_t users_after;
    };
    // With a single admin, deleting id 9 gives last_admin rather than admin_missing, so the
    // last-admin check comes before the look-up. Deleting the user "root" fails because admin
    // names are not searched for users, while container hashes clash across both kinds.
    const Case cases[] = {
        {"admin under a new id",
         [](Database& d, std::error_code& ec) { return d.insert_admin_entry(admin(5, "op", 0xa5), ec); },
         {},
         2,
         1},
        {"admin under a taken id",
         [](Database& d, std::error_code& ec) { return d.insert_admin_entry(admin(0, "op", 0xa5), ec); },
         code(database_error::admin_exists), 1, 1},
        {"admin names are not compared",
         [](Database& d, std::error_code& ec) { return d.insert_admin_entry(admin(5, "root", 0xa5), ec); },
         {},
         2,
         1},
        {"admin with a user's container",
         [](Database& d, std::error_code& ec) { return d.insert_admin_entry(admin(5, "op", 0xb1), ec); },
         code(database_error::container_registered), 1, 1},
        {"user under a new id and name",
         [](Database& d, std::error_code& ec) { return d.insert_user_entry(user(2, "bob", 0xb2), ec); },
         {},
         1,
         2},
        {"user under a taken id",
         [](Database& d, std::error_code& ec) { return d.insert_user_entry(user(1, "bob", 0xb2), ec); },
         code(database_error::user_id_exists), 1, 1},
        {"user under a taken name",
         [](Database& d, std::error_code& ec) { return d.insert_user_entry(user(2, "alice", 0xb2), ec); },
         code(database_error::user_name_exists), 1, 1},
        {"id is compared before name",
         [](Database& d, std::error_code& ec) { return d.insert_user_entry(user(1, "alice", 0xb2), ec); },
         code(database_error::user_id_exists), 1, 1},
        {"user with an admin's container",
         [](Database& d, std::error_code& ec) { return d.insert_user_entry(user(2, "bob", 0xa0), ec); },
         code(database_error::container_registered), 1, 1},
        {"user with an admin's name is the caller's to refuse",
         [](Database& d, std::error_code& ec) { return d.insert_user_entry(user(2, "root", 0xb2), ec); },
         {},
         1,
         2},
        {"the only admin, by its id", [](Database& d, std::error_code& ec) { return d.delete_admin_entry(0, ec); },
         code(database_error::last_admin), 1, 1},
        {"the only admin, asked for another",
         [](Database& d, std::error_code& ec) { return d.delete_admin_entry(9, ec); }, code(database_error::last_admin),
         1, 1},
        {"the only admin, by name",
         [](Database& d, std::error_code& ec) { return d.delete_admin_entry(std::string("root"), ec); },
         code(database_error::last_admin), 1, 1},
        {"user by id", [](Database& d, std::error_code& ec) { return d.delete_user_entry(1, ec); }, {}, 1, 0},
        {"user by name",
         [](Database& d, std::error_code& ec) { return d.delete_user_entry(std::string("alice"), ec); },
         {},
         1,
         0},
        {"absent user by id", [](Database& d, std::error_code& ec) { return d.delete_user_entry(7, ec); },
         code(database_error::user_not_found), 1, 1},
        {"absent user by name",
         [](Database& d, std::error_code& ec) { return d.delete_user_entry(std::string("root"), ec); },
         code(database_error::user_not_found), 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Database database;
        fill(database);
        std::error_code ec;
        // !c.expected is true only for success cases, so the return value has to agree with the
        // expected code.
        EXPECT_EQ(c.operation(database, ec), !c.expected);
        EXPECT_EQ(ec, c.expected);
        EXPECT_EQ(database.get_admin_list().size(), c.admins_after);
        EXPECT_EQ(database.get_user_list().size(), c.users_after);
        // A refused operation leaves the first entries where they were.
        EXPECT_NE(database.select_admin_entry(0), nullptr);
    }
}

// With two admins the last-admin rule no longer applies, so an absent id or name reports
// admin_missing. In an empty store, deleting an admin also gives admin_missing, not last_admin.
TEST(Store, DeletingAdminsWhenThereAreSeveral)
{
    Database database;
    fill(database);
    std::error_code ec;
    ASSERT_TRUE(database.insert_admin_entry(admin(5, "op", 0xa5), ec));
    EXPECT_FALSE(database.delete_admin_entry(9, ec));
    EXPECT_EQ(ec, code(database_error::admin_missing));
    // Cleared between calls so a code left by the previous call cannot satisfy or spoil the next
    // check.
    ec.clear();
    EXPECT_FALSE(database.delete_admin_entry(std::string("nobody"), ec));
    EXPECT_EQ(ec, code(database_error::admin_missing));
    ec.clear();
    EXPECT_TRUE(database.delete_admin_entry(std::string("op"), ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(database.select_admin_entry(std::string("op")), nullptr);

    Database empty;
    EXPECT_FALSE(empty.delete_user_entry(1, ec));
    EXPECT_EQ(ec, code(database_error::user_not_found));
    ec.clear();
    EXPECT_FALSE(empty.delete_admin_entry(1, ec));
    EXPECT_EQ(ec, code(database_error::admin_missing));
}

TEST(Store, LookupsAndHashes)
{
    Database database;
    fill(database);
    ASSERT_NE(database.select_user_entry(std::string("alice")), nullptr);
    EXPECT_EQ(database.select_user_entry(std::string("alice"))->get_id(), 1u);
    EXPECT_EQ(database.select_user_entry(1)->get_name(), "alice");
    // root is only an administrator, so a user look-up by that name finds nothing.
    EXPECT_EQ(database.select_user_entry(std::string("root")), nullptr);
    EXPECT_EQ(database.select_admin_entry(std::string("root"))->get_id(), 0u);
    EXPECT_TRUE(database.is_admin_entry("root"));
    EXPECT_FALSE(database.is_admin_entry("alice"));
    EXPECT_TRUE(database.is_user_entry("alice"));
    // Name look-up is case sensitive.
    EXPECT_FALSE(database.is_user_entry("Alice"));

    // check_container_hash returns true only when the hash is free; both the admin's 0xa0 and the
    // user's 0xb1 count as taken.
    EXPECT_FALSE(database.check_container_hash({0xa0}));
    EXPECT_FALSE(database.check_container_hash({0xb1}));
    EXPECT_TRUE(database.check_container_hash({0xc0}));
    const auto hashes = database.hash_list();
    // The expected order puts the user hash first, then the admin hash; the returned range is
    // copied into a vector so it can be compared with ==.
    EXPECT_EQ(std::vector<bytes>(hashes.begin(), hashes.end()), (std::vector<bytes>{{0xb1}, {0xa0}}));

    // Changes through a look-up reach the store.
    database.select_user_entry(1)->disk().set_size(10);
    // The pointer from select_user_entry refers to the stored entry itself, so a change made
    // through it shows up in a later look-up by name.
    EXPECT_EQ(database.select_user_entry(std::string("alice"))->disk().get_size(), 10u);
}

// The store answers look-ups by name and by container hash from an index.
// An entry handed out by pointer may be changed at any later time, after
// other look-ups too, in every way an entry can change; the next look-up
// sees the change as a walk over the store would: the old name and hash are
// free, the new ones taken.
TEST(Store, LookupsSeeEveryChangeMadeThroughAnEntryHandedOut)
{
    // name_after and hash_after are what the handed-out entry holds after apply; an empty hash
    // means the entry no longer registers any.
    struct change {
        const char* what;
        std::function<void(Database&, db::UserEntry&)> apply;
        std::string name_after;
        bytes hash_after;
    };
    const auto digest = [](const bytes& c) { return c; };
    // Covers every path that changes an entry: the setters, writing through the reference get_name
    // returns, copy and move assignment, deserialize, and being moved from.
    const change changes[] = {
        {"set_name", [](Database&, db::UserEntry& e) { e.set_name("zed"); }, "zed", {0xb1}},
        {"the reference get_name gives", [](Database&, db::UserEntry& e) { e.get_name() = "zed"; }, "zed", {0xb1}},
        {"set_container", [&](Database&, db::UserEntry& e) { e.set_container({0xcc}, digest, 5); }, "alice", {0xcc}},
        {"assigned another entry", [](Database&, db::UserEntry& e) { e = user(1, "zed", 0xcc); }, "zed", {0xcc}},
        {"assigned another entry by move",
         [](Database&, db::UserEntry& e) {
             db::UserEntry other = user(1, "zed", 0xcc);
             e = std::move(other);
         },
         "zed",
         {0xcc}},
        {"read from an encoding",
         [](Database&, db::UserEntry& e) { e.deserialize(user(1, "zed", 0xcc).serialize()); },
         "zed",
         {0xcc}},
        {"moved from",
         [](Database&, db::UserEntry& e) {
             // The new object takes alice's name; per the expectations below, the stored entry is
             // left with an empty name and no hash.
             db::UserEntry taken = std::move(e);
             EXPECT_EQ(taken.get_name(), "alice");
         },
         "",
         {}},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.what);
        Database database;
        fill(database);
        db::UserEntry* alice = database.select_user_entry(1);
        ASSERT_NE(alice, nullptr);
        // Look-ups between the hand-out and the change.
        EXPECT_TRUE(database.is_user_entry("alice"));
        // These look-ups run before the change, so the store has already answered for the old name
        // and hash when the entry changes.
        EXPECT_FALSE(database.check_container_hash({0xb1}));
        c.apply(database, *alice);

        // The old name is free unless the change kept it.
        EXPECT_EQ(database.is_user_entry("alice"), c.name_after == "alice");
        EXPECT_TRUE(database.is_user_entry(c.name_after));
        // The new name resolves to the same stored entry, not to a copy.
        EXPECT_EQ(database.select_user_entry(c.name_after), alice);
        // 0xb1 is free exactly when the change replaced the hash.
        EXPECT_EQ(database.check_container_hash({0xb1}), c.hash_after != bytes{0xb1});
        if (!c.hash_after.empty()) {
            EXPECT_FALSE(database.check_container_hash(c.hash_after));
        }
        std::error_code ec;
        // Id 7 and hash 0xd7 are both unused, so the new name is the only clash. In the moved-from
        // case that name is the empty one the stored entry now holds.
        EXPECT_FALSE(database.insert_user_entry(user(7, c.name_after, 0xd7), ec));
        EXPECT_EQ(ec, code(database_error::user_name_exists));
        if (c.name_after != "alice") {
            // ec may still hold user_name_exists from the refused insert; only the return value
            // shows success here.
            EXPECT_TRUE(database.insert_user_entry(user(8, "alice", 0xd8), ec)) << ec.message();
        }
    }

    // The same for an administrator, and for a store that was moved: its
    // entries report to the index that moved with them.
    Database first;
    fill(first);
    db::AdminEntry* root = first.select_admin_entry(std::string("root"));
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(first.is_admin_entry("root"));
    // The pointer taken before the move stays valid, and the entry's changes update the index of
    // the store it moved into.
    Database moved(std::move(first));
    root->set_name("toor");
    root->set_container({0xee}, digest, 5);
    EXPECT_FALSE(moved.is_admin_entry("root"));
    EXPECT_EQ(moved.select_admin_entry(std::string("toor")), root);
    // The old hash 0xa0 is released by the change.
    EXPECT_TRUE(moved.check_container_hash({0xa0}));
    EXPECT_FALSE(moved.check_container_hash({0xee}));
    std::error_code ec;
    // The admin's new hash blocks a user insert, since container hashes are shared between admins
    // and users.
    EXPECT_FALSE(moved.insert_user_entry(user(9, "x", 0xee), ec));
    EXPECT_EQ(ec, code(database_error::container_registered));
}

// Several entries that bear one name (changed to it through pointers): the
// look-ups and the insert rules give the first in the store's order, as a
// walk does, and deleting by name takes them one at a time.
TEST(Store, SeveralEntriesOfOneName)
{
    Database database;
    std::error_code ec;
    ASSERT_TRUE(database.insert_admin_entry(admin(0, "root", 0xa0), ec));
    // Ids 1 to 20 get names u1 to u20 and hash bytes 1 to 20, none of which clash with root's
    // 0xa0.
    for (std::uint64_t id = 1; id <= 20; ++id)
        ASSERT_TRUE(database.insert_user_entry(user(id, "u" + std::to_string(id), static_cast<unsigned char>(id)), ec));
    // Ids 5, 10 and 15 are renamed through pointers, which bypasses the name check that insert
    // applies.
    for (std::uint64_t id = 5; id <= 15; id += 5)
        database.select_user_entry(id)->set_name("same");
    // Finds the first "same" entry in get_user_list order, the order a plain walk would use.
    std::uint64_t first = 0;
    for (auto* entry : database.get_user_list()) {
        if (entry->name() == "same") {
            first = entry->get_id();
            break;
        }
    }
    ASSERT_EQ(database.select_user_entry(std::string("same"))->get_id(), first);
    // Each delete by name removes one entry, so three deletes use up all three and the name is
    // then free.
    for (int left = 3; left > 0; --left) {
        EXPECT_TRUE(database.is_user_entry("same")) << left;
        EXPECT_TRUE(database.delete_user_entry(std::string("same"), ec)) << left;
    }
    EXPECT_FALSE(database.is_user_entry("same"));
    // 20 users minus the three renamed ones leaves 17.
    EXPECT_EQ(database.get_user_list().size(), 17u);
}

TEST(Store, StorageAndClear)
{
    Database database;
    fill(database);
    // A second update under key 3 replaces {1, 2} with {4}; an absent key reads back as empty.
    database.update_storage(3, {1, 2});
    database.update_storage(3, {4});
    database.update_storage(8, {5});
    EXPECT_EQ(database.get_from_storage(3), bytes{4});
    EXPECT_TRUE(database.get_from_storage(4).empty());
    database.remove_from_storage(8);
    EXPECT_TRUE(database.get_from_storage(8).empty());

    database.id_manager().obtain_id();
    // clear empties admins and users only: the storage and the id manager's counter survive, and
    // next_id stays at 2 after the single obtain_id.
    database.clear();
    EXPECT_TRUE(database.get_admin_list().empty());
    EXPECT_TRUE(database.get_user_list().empty());
    EXPECT_EQ(database.get_from_storage(3), bytes{4});
    EXPECT_EQ(database.id_manager().next_id(), 2u);
}

TEST(DatabaseCategory, NamesAndMessages)
{
    const auto& category = make_database_category();
    EXPECT_STREQ(category.name(), "database");
    // The category is a single object, so each call returns the same address.
    EXPECT_EQ(&category, &make_database_category());
    EXPECT_EQ(code(database_error::access_denied).message(), "Access denied");
    EXPECT_EQ(code(database_error::corrupted).message(), "Database corrupted");
    EXPECT_EQ(code(database_error::last_admin).message(), "Should be at least one admin");
    // Value 0 reads as "Success", and a value the category does not know is formatted as "Unknown
    // error: " followed by the number.
    EXPECT_EQ(category.message(0), "Success");
    EXPECT_EQ(category.message(4242), "Unknown error: 4242");
    EXPECT_EQ(make_error_condition(database_error::failure).category(), category);
    // Assigning the enum to a std::error_code compiles only because database_error is registered
    // as an error-code enum.
    std::error_code ec = database_error::user_not_found;
    EXPECT_EQ(ec.value(), 1029);
}
