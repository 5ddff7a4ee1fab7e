// The profile, status and key-material queries and the session close, asked
// of the test build of the daemon in the whole-system sandbox by clients
// running as the sandbox's accounts.
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/entry_info.h"
#include "database/requests.h"
#include "foundation/serializer.h"
#include "foundation/uuid.h"
#include "session/bus_names.h"
#include "session/system_iface.h"
#include "support/bus_monitor.h"
#include "support/kept_method.h"
#include "testsupport/system_sandbox.h"

#ifndef NRV_DAEMON_TEST
#error "NRV_DAEMON_TEST must name the daemon's test build"
#endif

namespace {

using namespace nrvtest;
namespace sys = dbus_iface::system;

constexpr int user_not_found = 1029;
constexpr int bad_status = 0x2000d;
constexpr const char* admin_password = "admin password";
constexpr const char* alice_password = "alice password";

std::string database_path()
{
    return std::string(system_sandbox::default_service_dir) + "/database.bin";
}

byte_vector text(const std::string& s)
{
    return byte_vector(s.begin(), s.end());
}

std::vector<byte_vector> items(const byte_vector& list)
{
    Serializer read;
    read.deserialize(list);
    return {read.begin(), read.end()};
}

// A workstation with its administrator, alice registered, bob and carol
// with accounts only, and the daemon serving.
class Queries : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    // A daemon that stops in order exits 0; under the sanitizers, a fault
    // it met on the way would not.
    void TearDown() override
    {
        if (daemon != nullptr && daemon->running()) {
            daemon->signal(SIGTERM);
            EXPECT_EQ(daemon->wait(), 0) << daemon->err();
        }
    }

    // `extra` users are registered after alice.
    void start(const std::vector<std::string>& extra)
    {
        admin = sandbox.add_account("admin");
        alice = sandbox.add_account("alice");
        bob = sandbox.add_account("bob");
        alice_container = data.make_user_container(alice_password);
        const admin_account administrator{admin.login, admin_password};
        sandbox.install(data, administrator);
        std::vector<registered_user> users{{alice.login, alice_container}};
        for (const auto& login : extra)
            users.push_back({login, data.make_user_container(login + " password")});
        data.write_database(database_path(), administrator, users);
        start_daemon();
    }

    // Stopped, the daemon has saved its database; started, it loads the
    // file as it then stands.
    void stop()
    {
        daemon->signal(SIGTERM);
        ASSERT_EQ(daemon->wait(), 0);
    }
    void start_daemon()
    {
        daemon = &sandbox.start({NRV_DAEMON_TEST});
        ASSERT_TRUE(sandbox.wait_for_name(dbus::bus::server, 30000, daemon)) << daemon->err();
    }

    // A client of the account with a session: the handshake for login, or
    // only Open when login is empty.
    test_client session_of(const account& as, const std::string& login = "", const std::string& password = "")
    {
        test_client client = sandbox.start_client(as);
        const client_answer opened = login.empty() ? client.open() : client.handshake(login, password);
        EXPECT_TRUE(opened.ok) << opened.describe();
        return client;
    }

    system_sandbox sandbox;
    service_data data;
    account admin, alice, bob;
    byte_vector alice_container;
    sandbox_process* daemon = nullptr;
};

void expect_error(const client_answer& answer, int value, const std::string& category)
{
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.status, 255u) << answer.describe();
    EXPECT_EQ(answer.error, value) << answer.describe();
    EXPECT_EQ(answer.category, category);
    EXPECT_TRUE(answer.payload.empty());
}

TEST_F(Queries, EachQueryAnswersForItsCallerAndItsGuard)
{
    const byte_vector no_payload;
    const byte_vector not_utf8{0xc3, 0x28};
    // Who asks: an Open-only session of bob, alice's session, the
    // administrator's session.
    enum class who { open_only, alice, admin };
    struct row {
        const char* what;
        who caller;
        kept_method asked;
        byte_vector payload;
        int error;  // 0: success
        const char* category;
        std::function<void(const byte_vector&)> check;  // of a success's payload
    };
    const auto profile_is = [](const std::string& name, std::uint64_t id, entry_type type) {
        return [=](const byte_vector& payload) {
            entry_profile profile;
            profile.desiarialize(payload);
            EXPECT_EQ(profile.name, name);
            EXPECT_EQ(profile.id, id);
            EXPECT_EQ(profile.type, type);
        };
    };
    const auto info_is = [](const std::string& name, std::uint64_t id, entry_type type) {
        return [=](const byte_vector& payload) {
            EntryInfo info;
            info.deserialize(payload);
            EXPECT_EQ(info.name, name);
            EXPECT_EQ(info.id, id);
            EXPECT_EQ(info.type, type);
            EXPECT_FALSE(info.is_extend());
        };
    };
    const auto bytes_are = [](const byte_vector& expected) {
        return [expected](const byte_vector& payload) { EXPECT_EQ(payload, expected); };
    };
    const auto nonempty_other_than = [](const byte_vector& other) {
        return [other](const byte_vector& payload) {
            EXPECT_FALSE(payload.empty());
            EXPECT_NE(payload, other);
        };
    };
    const row rows[] = {
        // GetProfile needs no open session.
        {"profile of the administrator", who::open_only, sys::status::get_profile(), text("admin"), 0, "",
         profile_is("admin", 0, entry_type::admin)},
        {"profile of a user", who::open_only, sys::status::get_profile(), text("alice"), 0, "",
         profile_is("alice", 1, entry_type::user)},
        {"profile of no one", who::open_only, sys::status::get_profile(), text("carol"), user_not_found, "database",
         nullptr},
        {"profile of a name that is not UTF-8", who::open_only, sys::status::get_profile(), not_utf8, user_not_found,
         "database", nullptr},
        {"public key", who::open_only, sys::service::get_public_key(), no_payload, 0, "", bytes_are(data.public_key())},
        {"info without an open session", who::open_only, sys::status::get_info(), no_payload, 8192, "nrvctl", nullptr},
        {"info of a user", who::alice, sys::status::get_info(), no_payload, 0, "",
         info_is("alice", 1, entry_type::user)},
        {"info of the administrator", who::admin, sys::status::get_info(), no_payload, 0, "",
         info_is("admin", 0, entry_type::admin)},
        {"material without an open session", who::open_only, sys::user_manage::user::get_material(), no_payload, 8192,
         "nrvctl", nullptr},
        {"material of a user: the container given at registration", who::alice, sys::user_manage::user::get_material(),
         no_payload, 0, "", bytes_are(alice_container)},
        {"material of the administrator, never a user's", who::admin, sys::user_manage::user::get_material(),
         no_payload, 0, "", nonempty_other_than(alice_container)},
        {"material by identifier of a user without a disk", who::alice, sys::user_manage::user::get_material_uuid(),
         no_payload, 8197, "nrvctl", nullptr},
        {"user list from a user", who::alice, sys::status::get_list(), no_payload, 8192, "nrvctl", nullptr},
        {"administrator list from a user", who::alice, sys::status::get_admin_list(), no_payload, 8192, "nrvctl",
         nullptr},
        {"user list", who::admin, sys::status::get_list(), no_payload, 0, "",
         [&](const byte_vector& payload) {
             const auto lists = items(payload);
             ASSERT_EQ(lists.size(), 2u);
             const auto users = items(lists[0]);
             ASSERT_EQ(users.size(), 1u);
             info_is("alice", 1, entry_type::user)(users[0]);
             const auto admins = items(lists[1]);
             ASSERT_EQ(admins.size(), 1u);
             info_is("admin", 0, entry_type::admin)(admins[0]);
         }},
        {"administrator list", who::admin, sys::status::get_admin_list(), no_payload, 0, "",
         [&](const byte_vector& payload) {
             const auto admins = items(payload);
             ASSERT_EQ(admins.size(), 1u);
             info_is("admin", 0, entry_type::admin)(admins[0]);
         }},
    };
    test_client open_only = session_of(bob);
    test_client as_alice = session_of(alice, alice.login, alice_password);
    test_client as_admin = session_of(admin, admin.login, admin_password);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test_client& client = r.caller == who::open_only ? open_only : r.caller == who::alice ? as_alice : as_admin;
        const client_answer answer = r.payload.empty() ? client.call(r.asked) : client.call(r.asked, r.payload);
        if (r.error != 0) {
            expect_error(answer, r.error, r.category);
            continue;
        }
        ASSERT_TRUE(answer.ok) << answer.describe();
        EXPECT_EQ(answer.status, 0u);
        r.check(answer.payload);
    }
    EXPECT_TRUE(daemon->running());
}

TEST_F(Queries, GetContainerOnAnOpenSessionKeepsItsBinding)
{
    // Root may fetch any container, so only the open session refuses it.
    test_client client = session_of(account::root(), alice.login, alice_password);
    expect_error(client.call(sys::user_manage::common::get_container(), text("admin")), 8193, "nrvctl");
    const client_answer info = client.call(sys::status::get_info());
    ASSERT_TRUE(info.ok) << info.describe();
    EntryInfo still;
    still.deserialize(info.payload);
    EXPECT_EQ(still.name, "alice");
    expect_error(client.call(sys::status::get_list()), 8192, "nrvctl");
}

// Only the account of the name, or root, gets a container; anyone else
// hears what an unknown name gives and binds nothing, which the next
// handshake step shows: SetPrivateParameter without a bound entry is
// refused in the handshake's plain words, (256, 64, 2), whereas a bound
// entry's parameter is applied.
TEST_F(Queries, GetContainerIsForTheNamedAccountOrRoot)
{
    struct row {
        const char* what;
        account caller;
        std::string name;  // empty: no GetContainer at all
        bool served;
    };
    const row rows[] = {
        {"another account's name", bob, "alice", false},
        {"the administrator's name from a user's account", alice, "admin", false},
        {"an unknown name", bob, "carol", false},
        {"a name with a NUL after the caller's login", alice, std::string("alice\0x", 7), false},
        {"no GetContainer", alice, "", false},
        {"one's own name", alice, "alice", true},
        {"root, for a user", account::root(), "alice", true},
        {"the administrator's own name", admin, "admin", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test_client client = session_of(r.caller);
        if (!r.name.empty()) {
            const client_answer container = client.call(sys::user_manage::common::get_container(), text(r.name));
            if (r.served) {
                ASSERT_TRUE(container.ok) << container.describe();
                EXPECT_FALSE(container.payload.empty());
            } else {
                expect_error(container, user_not_found, "database");
            }
        }
        for (const char* step : {"auth-own", "switch"}) {
            const client_answer answer = client.ask({step});
            ASSERT_TRUE(answer.ok) << step << ": " << answer.describe();
        }
        const client_answer token = client.ask({"private"});
        if (r.served) {
            EXPECT_TRUE(token.ok) << token.describe();
        } else {
            // Header and phase as asked, status 2: the client reads a bad
            // status, not the bus error of a call left unanswered.
            EXPECT_FALSE(token.ok);
            EXPECT_EQ(token.category, "transfer") << token.describe();
            EXPECT_EQ(token.error, bad_status) << token.describe();
        }
    }
    // Root and the account itself get the same container.
    test_client mine = session_of(alice);
    test_client roots = session_of(account::root());
    EXPECT_EQ(mine.call(sys::user_manage::common::get_container(), text("alice")).payload,
              roots.call(sys::user_manage::common::get_container(), text("alice")).payload);
}

TEST_F(Queries, AnAdministratorsNameWinsOverAUsersOfTheSameName)
{
    // Restart on a database where a user is also called "admin".
    ASSERT_NO_FATAL_FAILURE(stop());
    data.write_database(database_path(), {admin.login, admin_password},
                        {{alice.login, alice_container}, {"admin", data.make_user_container("user admin's password")}});
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    // The administrator's password opens the container handed out: the
    // administrator's entry is the one bound.
    test_client as_admin = session_of(admin, admin.login, admin_password);
    ASSERT_TRUE(as_admin.call(sys::status::get_admin_list()).ok);
}

// What the monitor saw of the one client of a row: its calls by their
// member, the daemon's replies to them by their reply serial.
std::size_t calls_of(const bus_monitor& monitor, const std::string& member)
{
    const auto& seen = monitor.messages();
    return std::count_if(seen.begin(), seen.end(), [&](const bus_monitor::seen& m) {
        return m.type == DBUS_MESSAGE_TYPE_METHOD_CALL && m.member == member;
    });
}

// The client's last call of a member.
bus_monitor::seen last_call(const bus_monitor& monitor, const std::string& member)
{
    bus_monitor::seen call{};
    for (const auto& m : monitor.messages()) {
        if (m.type == DBUS_MESSAGE_TYPE_METHOD_CALL && m.member == member)
            call = m;
    }
    return call;
}

// A reply of the daemon to the call. The bus's own replies answer the
// daemon's questions about its callers, whose serials are the daemon's.
bool is_reply_to(const bus_monitor::seen& m, const bus_monitor::seen& call)
{
    const bool reply = m.type == DBUS_MESSAGE_TYPE_METHOD_RETURN || m.type == DBUS_MESSAGE_TYPE_ERROR;
    return call.serial != 0 && reply && m.reply_serial == call.serial && m.sender != call.sender &&
           m.sender != DBUS_SERVICE_DBUS;
}

// The daemon's replies to the client's last call of a member, in the order
// the bus routed them.
std::size_t replies_to_last(const bus_monitor& monitor, const std::string& member)
{
    const bus_monitor::seen call = last_call(monitor, member);
    const auto& seen = monitor.messages();
    return std::count_if(seen.begin(), seen.end(), [&](const bus_monitor::seen& m) { return is_reply_to(m, call); });
}

TEST_F(Queries, CloseIsAnsweredUnlessTheClientAskedForNoAnswer)
{
    struct row {
        const char* what;
        account caller;
        std::string login;  // empty: Open only
        std::string password;
        bool get_container;  // as the caller, for its own login, before the close
        const char* close;   // the client's step
        bool answered;
    };
    const row rows[] = {
        {"an administrator's session", admin, admin.login, admin_password, false, "close", true},
        {"a user's session", alice, alice.login, alice_password, false, "close", true},
        // Phase 8: the client wants no answer and gets none.
        {"an administrator's session, no answer wanted", admin, admin.login, admin_password, false, "close-nowait",
         false},
        {"an Open-only session", bob, "", "", false, "close", true},
        {"Open and GetContainer without the password", alice, "", "", true, "close", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        bus_monitor monitor(sandbox.bus_address());
        sandbox.journal().clear();
        test_client client = session_of(r.caller, r.login, r.password);
        if (r.get_container) {
            ASSERT_TRUE(client.call(sys::user_manage::common::get_container(), text(r.caller.login)).ok);
        }
        const client_answer closed = client.ask({r.close});
        EXPECT_TRUE(closed.ok) << closed.describe();
        // The daemon serves on; it answers in order, so a reply to the
        // Close is routed before the reply to this Open.
        const client_answer again = client.open();
        EXPECT_TRUE(again.ok) << again.describe();
        monitor.collect_until([&](const bus_monitor::seen&) {
            return calls_of(monitor, "Open") == 2 && replies_to_last(monitor, "Open") != 0;
        });
        EXPECT_EQ(replies_to_last(monitor, "Close"), r.answered ? 1u : 0u);
        EXPECT_EQ(sandbox.journal().count([](const journal_entry& e) {
            return e.message().find("Unable to unmount a disk") != std::string::npos;
        }),
                  0u);
    }
    EXPECT_TRUE(daemon->running());
}

// Gives alice a disk in the database file, as disk creation will leave it:
// an identifier, an image and a mount directory that exist.
void give_disk(const service_data& data, const std::string& login, const Uuid& id)
{
    const std::string image = "/var/nrvvd/" + login + ".img";
    const std::string mount = "/nrv/" + login;
    std::filesystem::create_directories("/var/nrvvd");
    std::filesystem::create_directories(mount);
    std::ofstream(image) << "an image";
    Database database;
    std::error_code ec;
    ASSERT_TRUE(database.crypto_service().initialize(data.factory(), ec)) << ec.message();
    ASSERT_TRUE(database.load(database_path(), {data.password(), data.container()}, ec)) << ec.message();
    db::UserEntry* user = database.select_user_entry(login);
    ASSERT_NE(user, nullptr);
    db::DiskEntry& disk = user->disk();
    disk.guid() = id;
    disk.set_path(image);
    disk.set_mount_directory(mount);
    disk.set_fs("ext4");
    disk.set_size(1 << 20);
    disk.set_status(DiskStateInfo::created);
    ASSERT_TRUE(database.save(ec)) << ec.message();
}

// GetSymmetricMaterialUuid hands out the material only for a request that
// names the user's own disk; whatever else arrives, one error.
TEST_F(Queries, MaterialByIdentifierOnlyForTheDisksOwnIdentifier)
{
    Uuid id;
    id.generate();
    Uuid other;
    other.generate();
    ASSERT_NO_FATAL_FAILURE(stop());
    ASSERT_NO_FATAL_FAILURE(give_disk(data, "alice", id));
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    const byte_vector own = DiskControl(id.str()).serialize();
    const byte_vector truncated(own.begin(), own.end() - 1);
    Serializer one_item;
    one_item.push_back(text(id.str()));
    byte_vector lying = own;
    lying[0] = static_cast<unsigned char>(lying[0] + 1);

    struct row {
        const char* what;
        byte_vector payload;
        int error;  // 0: the material
        const char* category;
    };
    const row rows[] = {
        {"its own identifier", own, 0, ""},
        {"its own identifier in capitals", DiskControl(Uuid(id).upper()).serialize(), 0, ""},
        {"another identifier", DiskControl(other.str()).serialize(), 1032, "database"},
        {"an identifier that is not UTF-8", DiskControl("\xc3\x28").serialize(), 1032, "database"},
        {"no payload", {}, 8196, "nrvctl"},
        {"a one-item DiskControl", one_item.serialize(), 8196, "nrvctl"},
        {"a truncated list", truncated, 8196, "nrvctl"},
        {"a list whose total lies", lying, 8196, "nrvctl"},
        {"garbage", text("no item list here"), 8196, "nrvctl"},
    };
    test_client as_alice = session_of(alice, alice.login, alice_password);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const client_answer answer = r.payload.empty()
                                         ? as_alice.call(sys::user_manage::user::get_material_uuid())
                                         : as_alice.call(sys::user_manage::user::get_material_uuid(), r.payload);
        if (r.error != 0) {
            expect_error(answer, r.error, r.category);
        } else {
            ASSERT_TRUE(answer.ok) << answer.describe();
            EXPECT_EQ(answer.payload, alice_container);
        }
    }
    // The administrator's session has no user's disk behind it.
    test_client as_admin = session_of(admin, admin.login, admin_password);
    expect_error(as_admin.call(sys::user_manage::user::get_material_uuid(), own), user_not_found, "database");
    EXPECT_TRUE(daemon->running());
}

}  // namespace
