// The query workers and the close's forced unmount on a database held in
// memory, without a bus: what each answers for the entry its session is
// bound to. The requests themselves (payloads, the handshake, the caller's
// uid) are the whole-system tests'.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bound_entry.h"
#include "crypto/crypto_error.h"
#include "database/database.h"
#include "database/database_error.h"
#include "foundation/serializer.h"
#include "foundation/store_manager.h"
#include "key_manage_handler.h"
#include "nrvctl_error.h"
#include "profile_manage_handler.h"
#include "session/reply.h"
#include "session/route.h"
#include "session/transfer_error.h"
#include "stop_session_handler.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

bytes tagged(const std::string& tag)
{
    return bytes(tag.begin(), tag.end());
}

bytes no_digest(const bytes& container)
{
    return container;
}

template <typename Entry>
Entry make_entry(std::uint64_t id, const std::string& name)
{
    Entry entry(id);
    entry.set_name(name);
    entry.set_container(tagged("container of " + name), no_digest, 1700000000);
    entry.set_symmetric_material(tagged("material of " + name));
    entry.set_parameter(tagged("parameter of " + name));
    return entry;
}

// One administrator and one user who share the identifier 1 (the two kinds
// count apart), so a look-up of the wrong kind finds an entry, and the
// wrong one.
class QueryWorkers : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::error_code ec;
        ASSERT_TRUE(database.insert_admin_entry(make_entry<db::AdminEntry>(1, "boss"), ec));
        ASSERT_TRUE(database.insert_user_entry(make_entry<db::UserEntry>(1, "alice"), ec));
    }

    transfer_session bound_to(bool admin, std::uint64_t id, const std::string& name)
    {
        transfer_session session;
        session.set_role(admin);
        session.bind_entry(id, name);
        session.open();
        return session;
    }

    // A worker's result as the row would send it: the envelope, or the
    // error envelope of its code.
    reply_builder run(database_worker work, transfer_session& session)
    {
        nrvl::StoreManager store;
        route::call call(session, store);
        std::error_code ec;
        bytes envelope = work(call, database, ec);
        if (ec) {
            EXPECT_TRUE(envelope.empty());
            return reply_builder(reply_builder(ec).obtain());
        }
        return reply_builder(envelope);
    }

    Database database;
};

void expect_error(reply_builder& reply, const std::error_code& code)
{
    EXPECT_EQ(reply.status().code(), reply_status_code::failure);
    EXPECT_EQ(reply.error().value(), code.value());
    EXPECT_EQ(reply.error().category(), code.category().name());
    EXPECT_TRUE(reply.buffer().empty());
}

void expect_payload(reply_builder& reply, const bytes& payload)
{
    EXPECT_EQ(reply.status().code(), reply_status_code::success);
    EXPECT_FALSE(reply.error());
    EXPECT_EQ(reply.buffer(), payload);
}

TEST_F(QueryWorkers, TheBoundEntryIsFoundByIdentifierAndName)
{
    struct row {
        const char* what;
        bool admin;
        std::uint64_t id;
        std::string name;
        std::string found;  // empty: none
    };
    const row rows[] = {
        {"an administrator's session", true, 1, "boss", "boss"},
        {"a user's session", false, 1, "alice", "alice"},
        // The identifier was released and handed to another entry.
        {"a user's identifier now someone else's", false, 1, "carol", ""},
        {"an administrator's identifier now someone else's", true, 1, "alice", ""},
        {"a name bound to an identifier without an entry", false, 2, "alice", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        transfer_session session = bound_to(r.admin, r.id, r.name);
        db::BasicEntry* entry = bound::entry(session, database);
        EXPECT_EQ(entry == nullptr ? "" : entry->name(), r.found);
    }
    // Never bound: an Open-only session carries the user role and id 0,
    // and no name, which matches no entry even where id 0 exists.
    std::error_code ec;
    ASSERT_TRUE(database.insert_admin_entry(make_entry<db::AdminEntry>(0, "first"), ec));
    transfer_session fresh;
    fresh.set_role(true);
    EXPECT_EQ(bound::entry(fresh, database), nullptr);
    fresh.user_id(0);
    EXPECT_EQ(bound::admin(fresh, database), nullptr);
}

TEST_F(QueryWorkers, BoundEntryWorkersAnswerForTheirOwnEntryOnly)
{
    auto& boss = *database.select_admin_entry(1);
    auto& alice = *database.select_user_entry(1);
    struct row {
        const char* what;
        database_worker work;
        bool admin;
        std::string name;
        bytes payload;  // empty: 1029
    };
    const row rows[] = {
        {"info, administrator", profile_manage_handler::info, true, "boss", boss.info().serialize()},
        {"info, user", profile_manage_handler::info, false, "alice", alice.info().serialize()},
        {"info, stale binding", profile_manage_handler::info, false, "carol", {}},
        {"material, administrator", profile_manage_handler::get_symmetric_material, true, "boss",
         tagged("material of boss")},
        {"material, user", profile_manage_handler::get_symmetric_material, false, "alice", tagged("material of alice")},
        {"material, stale binding", profile_manage_handler::get_symmetric_material, true, "alice", {}},
        // The identifier's user is alice, but the session is bound to boss.
        {"material by identifier, administrator",
         profile_manage_handler::get_symmetric_material_uuid,
         true,
         "boss",
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        transfer_session session = bound_to(r.admin, 1, r.name);
        reply_builder reply = run(r.work, session);
        if (r.payload.empty())
            expect_error(reply, make_error_code(database_error::user_not_found));
        else
            expect_payload(reply, r.payload);
    }
}

TEST_F(QueryWorkers, MaterialByIdentifierChecksTheDiskBeforeReadingTheRequest)
{
    std::string pattern = (fs::temp_directory_path() / "nrv-queries-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string dir = pattern;
    std::ofstream(dir + "/disk.img") << "x";
    fs::create_directory(dir + "/mnt");
    db::DiskEntry& disk = database.select_user_entry(1)->disk();

    struct row {
        std::string image;
        std::string mount;
        std::error_code code;
    };
    const row rows[] = {
        {"", "", make_error_code(nrvctl_error::disk_not_created)},
        {dir + "/gone.img", dir + "/mnt", make_error_code(nrvctl_error::disk_not_exist)},
        {dir + "/disk.img", dir + "/gone", make_error_code(nrvctl_error::mount_directory_not_exist)},
        // Paths in place: the request is read next, and a session without
        // a context has none to give.
        {dir + "/disk.img", dir + "/mnt", make_error_code(transfer_error::not_established)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code.message());
        disk.set_path(r.image);
        disk.set_mount_directory(r.mount);
        transfer_session session = bound_to(false, 1, "alice");
        reply_builder reply = run(profile_manage_handler::get_symmetric_material_uuid, session);
        expect_error(reply, r.code);
    }
    fs::remove_all(dir);
}

TEST_F(QueryWorkers, ListsCarryEveryEntryAndAnEmptyListForNoUsers)
{
    Database admins_only;
    std::error_code ec;
    ASSERT_TRUE(admins_only.insert_admin_entry(make_entry<db::AdminEntry>(0, "root"), ec));
    transfer_session session = bound_to(true, 0, "root");
    const bytes root_info = admins_only.select_admin_entry(0)->info().serialize();

    nrvl::StoreManager store;
    route::call call(session, store);
    reply_builder status(profile_manage_handler::status(call, admins_only, ec));
    ASSERT_FALSE(ec);
    Serializer lists;
    lists.deserialize(status.buffer());
    ASSERT_EQ(lists.size(), 2u);
    // An empty list is its 8-byte header with count 0, never a missing item.
    EXPECT_EQ(lists[0], bytes(8, 0));
    Serializer admins;
    admins.deserialize(lists[1]);
    ASSERT_EQ(admins.size(), 1u);
    EXPECT_EQ(admins[0], root_info);

    reply_builder admin_list(profile_manage_handler::get_admin_list(call, admins_only, ec));
    ASSERT_FALSE(ec);
    EXPECT_EQ(admin_list.buffer(), lists[1]);

    // Both kinds listed in their own lists.
    reply_builder both(profile_manage_handler::status(call, database, ec));
    Serializer two;
    two.deserialize(both.buffer());
    ASSERT_EQ(two.size(), 2u);
    Serializer users;
    users.deserialize(two[0]);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0], database.select_user_entry(1)->info().serialize());
}

TEST_F(QueryWorkers, ContainerAndKeyAnswersWithoutABus)
{
    // The bus cannot name the caller of a session without a connection:
    // refused as an unknown name, and nothing is bound.
    transfer_session session;
    reply_builder container = run(profile_manage_handler::get_container, session);
    expect_error(container, make_error_code(database_error::user_not_found));
    EXPECT_TRUE(session.user_name().empty());
    EXPECT_FALSE(session.is_admin());

    // A database whose key pair was never opened has no public key.
    reply_builder key = run(key_manage_handler::get_service_public_key, session);
    expect_error(key, make_error_code(crypto_error::not_initialized));
}

TEST(ForceUnmount, OnlyAMountedDiskWithADirectoryIsTouched)
{
    struct row {
        const char* what;
        bool mounted;
        std::string directory;
        bool touched;
    };
    // The mounted disk's directory is not there, so its forced unmount
    // fails: the disk stays as it was, mounted, devices recorded. The forced
    // unmount signals whatever uses the recorded device: names that no
    // device can have (the driver's indices end at 65535, a loop's at
    // 2^20 - 1) keep it from reaching anything on this machine.
    const std::string krtcc = "/dev/krtcc65536";
    const std::string loop = "/dev/loop1048576";
    const row rows[] = {
        {"not mounted", false, "/nonexistent/nrv/alice", false},
        {"mounted without a directory", true, "", false},
        {"mounted, failing to unmount", true, "/nonexistent/nrv/alice", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        db::UserEntry entry(1);
        db::DiskEntry& disk = entry.disk();
        disk.set_mount_directory(r.directory);
        disk.set_status(DiskStateInfo::mounted);
        disk.state().set_mount(r.mounted);
        disk.state().set_krtcc_device_name(krtcc);
        disk.state().set_loop_device_name(loop);
        std::error_code ec;
        try_force_unmount_user_disk(entry, ec);
        // Untouched: not even an error. Touched: whatever the failure said.
        if (!r.touched) {
            EXPECT_FALSE(ec);
        }
        EXPECT_EQ(disk.state().is_mounted(), r.mounted);
        EXPECT_EQ(disk.get_status(), DiskStateInfo::mounted);
        EXPECT_EQ(disk.state().get_krtcc_device_name(), krtcc);
        EXPECT_EQ(disk.state().get_loop_device_name(), loop);
    }
}

}  // namespace
