// What a local account can try against the daemon, and what it gets: no
// stop and no removed file without root or an administrator's session, no
// request served on key material of its own, no second derivation in one
// session, no unlimited derivations per account, and one error answer, not
// a crash, for a frame of garbage.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "daemon_sandbox.h"
#include "session/bus_names.h"
#include "support/bus_monitor.h"
#include "support/private_connection.h"

using namespace nrvtest;

namespace {

const std::vector<std::string> stop = {"call", "/ru/corvane/system/control", "ru.corvane.system.control", "Stop", "-"};
const std::vector<std::string> deinit = {"call", "/ru/corvane/system/applied", "ru.corvane.system.applied", "Deinit",
                                         "-"};
const std::vector<std::string> public_key = {"call", "/ru/corvane/system/service", "ru.corvane.system.service",
                                             "GetPublicKey", "-"};
const std::vector<std::string> get_list = {"call", "/ru/corvane/system/status", "ru.corvane.system.status", "GetList",
                                           "-"};

bool is_code(const client_answer& a, const char* category, int value)
{
    return a.category == category && a.error == value;
}

// The daemon still answers: a fresh client gets the service's public key.
void expect_serving(daemon_sandbox& daemon, sandbox_process& run)
{
    EXPECT_TRUE(run.running());
    test_client probe = daemon.sandbox().start_client();
    ASSERT_TRUE(probe.open().ok);
    const client_answer answer = probe.ask(public_key);
    EXPECT_TRUE(answer.ok) << answer.describe();
    probe.finish();
}

class DaemonAttacks : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for the sandbox";
    }
};

}  // namespace

// Stop and Deinit from an account that is not root, with a plain session
// and with its own user session: 8192, nothing stops, no file changes.
TEST_F(DaemonAttacks, AnAccountCannotStopOrDeinitTheDaemon)
{
    daemon_sandbox daemon;
    const user_account mallory = daemon.add_user("mallory", "mallory's password");
    sandbox_process& run = daemon.start_daemon();
    const byte_vector service = file_bytes(daemon.service_path());
    const file_stamp database = file_stamp::of(daemon.database_path());

    struct row {
        const char* what;
        bool user_session;
    };
    for (const row& r : {row{"a plain session", false}, row{"the account's user session", true}}) {
        SCOPED_TRACE(r.what);
        test_client client = r.user_session ? daemon.session(mallory.who, mallory.who.login, mallory.password)
                                            : daemon.sandbox().start_client(mallory.who);
        if (!r.user_session) {
            ASSERT_TRUE(client.open().ok);
        }
        for (const auto& request : {stop, deinit}) {
            SCOPED_TRACE(request[3]);
            const client_answer answer = client.ask(request);
            EXPECT_TRUE(is_code(answer, "nrvctl", 8192)) << answer.describe();
        }
        client.finish();
        expect_serving(daemon, run);
    }
    EXPECT_EQ(file_bytes(daemon.service_path()), service);
    EXPECT_EQ(file_stamp::of(daemon.database_path()), database);
}

// Root is known by the bus, not by a session: enough to stop the daemon,
// which then saves, but not to delete its files.
TEST_F(DaemonAttacks, RootWithoutAnAdministratorsSessionMayStopButNotDeinit)
{
    daemon_sandbox daemon;
    sandbox_process& run = daemon.start_daemon();
    const file_stamp database = file_stamp::of(daemon.database_path());
    test_client root = daemon.sandbox().start_client();
    ASSERT_TRUE(root.open().ok);

    client_answer answer = root.ask(deinit);
    EXPECT_TRUE(is_code(answer, "nrvctl", 8192)) << answer.describe();
    EXPECT_TRUE(run.running());
    EXPECT_TRUE(exists(daemon.service_path()));
    EXPECT_EQ(file_stamp::of(daemon.database_path()), database);

    answer = root.ask(stop);
    EXPECT_TRUE(answer.ok) << answer.describe();
    EXPECT_EQ(run.wait(), 0);
    EXPECT_NE(file_stamp::of(daemon.database_path()), database) << "not saved";
    EXPECT_TRUE(exists(daemon.service_path()));
}

// The administrator's Deinit: both files go and stay gone, the daemon ends
// well.
TEST_F(DaemonAttacks, TheAdministratorsDeinitRemovesBothFilesForGood)
{
    daemon_sandbox daemon;
    sandbox_process& run = daemon.start_daemon();
    test_client admin = daemon.admin_session();
    const client_answer answer = admin.ask(deinit);
    EXPECT_TRUE(answer.ok) << answer.describe();
    EXPECT_EQ(run.wait(), 0);
    EXPECT_FALSE(exists(daemon.database_path()));
    EXPECT_FALSE(exists(daemon.service_path()));
}

// The product: one administrator's handshake on the real count, then its
// Stop, saved.
TEST_F(DaemonAttacks, TheProductServesAHandshakeAndStopsOnTheAdministratorsStop)
{
    daemon_sandbox daemon;
    sandbox_process& run = daemon.start_daemon(daemon_build::product);
    const file_stamp database = file_stamp::of(daemon.database_path());
    test_client admin = daemon.admin_session();
    const client_answer answer = admin.ask(stop);
    EXPECT_TRUE(answer.ok) << answer.describe();
    EXPECT_EQ(run.wait(), 0);
    EXPECT_NE(file_stamp::of(daemon.database_path()), database) << "not saved";
}

// SetupComplete is a plain call: a peer that brought key material of its
// own, without the administrator's password, completes the flags of an
// administrator's session. Every request it sends then fails to decrypt at
// the daemon and is refused with a "transfer" code; nothing is done.
TEST_F(DaemonAttacks, KeyMaterialOfItsOwnGetsEveryRequestRefused)
{
    daemon_sandbox daemon;
    sandbox_process& run = daemon.start_daemon();
    const byte_vector service = file_bytes(daemon.service_path());
    const file_stamp database = file_stamp::of(daemon.database_path());
    test_client intruder = daemon.sandbox().start_client(daemon.admin());
    ASSERT_TRUE(intruder.open().ok);
    ASSERT_TRUE(intruder.ask({"get-container", daemon.admin().login}).ok);
    for (const char* step : {"auth-own", "switch", "private", "setup", "complete"}) {
        const client_answer answer = intruder.ask({step});
        ASSERT_TRUE(answer.ok) << step << ": " << answer.describe();
    }
    for (const auto& request :
         {get_list, deinit, stop,
          std::vector<std::string>{"call", "/ru/corvane/system/disk", "ru.corvane.system.disk.user", "ForceUnmount",
                                   "-"},
          std::vector<std::string>{"call", "/ru/corvane/system/status", "ru.corvane.system.status", "GetInfo", "-"}}) {
        SCOPED_TRACE(request[3]);
        const client_answer answer = intruder.ask(request);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.category, "transfer") << answer.describe();
        EXPECT_TRUE(answer.payload.empty());
    }
    expect_serving(daemon, run);
    EXPECT_EQ(file_bytes(daemon.service_path()), service);
    EXPECT_EQ(file_stamp::of(daemon.database_path()), database);
}

// A session that has its cipher keeps it: a SetAuthData then is refused
// before any crypto, and the session goes on.
TEST_F(DaemonAttacks, SetAuthDataOnASecuredSessionIsRefusedAndTheSessionWorksOn)
{
    daemon_sandbox daemon;
    daemon.start_daemon();
    test_client admin = daemon.admin_session();
    const client_answer again = admin.ask({"auth", daemon.admin_password()});
    EXPECT_FALSE(again.ok) << again.describe();
    const client_answer answer = admin.ask(get_list);
    EXPECT_NE(answer.category, "transfer") << answer.describe();
    EXPECT_FALSE(is_code(answer, "nrvctl", 8192)) << answer.describe();
}

// One derivation per Open: a repeat in the same session is refused in the
// step's own words (7, 5, 2) before any crypto.
TEST_F(DaemonAttacks, ASecondSetAuthDataInOneOpenIsRefusedWithoutADerivation)
{
    daemon_sandbox daemon;
    daemon.start_daemon();
    test_client client = daemon.sandbox().start_client(daemon.admin());
    ASSERT_TRUE(client.open().ok);
    ASSERT_TRUE(client.ask({"get-container", daemon.admin().login}).ok);
    daemon.journal().clear();
    ASSERT_TRUE(client.ask({"auth", daemon.admin_password()}).ok);
    ASSERT_TRUE(daemon.journal().wait_for(daemon_line(journal_priority::info, "The request was processed: Auth")));
    const client_answer again = client.ask({"auth", daemon.admin_password()});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.category, "transfer") << again.describe();
    EXPECT_EQ(daemon.journal().count(daemon_line(journal_priority::info, "The request was processed: Auth")), 1u)
        << "derived again";
}

// Per account, eight handshakes reach the derivation in ten seconds; the
// ninth is refused at once with one warning for the window, and so is the
// tenth, without a second warning. Root is not counted.
TEST_F(DaemonAttacks, TheNinthHandshakeOfAnAccountWithinTenSecondsIsRefused)
{
    daemon_sandbox daemon;
    const user_account bob = daemon.add_user("bob", "bob's password");
    sandbox_process& run = daemon.start_daemon();
    struct row {
        const char* what;
        account who;
        int admitted;
    };
    for (const row& r : {row{"an account", bob.who, 8}, row{"root", account::root(), 10}}) {
        SCOPED_TRACE(r.what);
        // Only SetAuthData counts: the clients are started and their sessions
        // opened first, so the ten derivations fall well within one window.
        std::vector<test_client> clients;
        for (int i = 0; i < 10; ++i) {
            clients.push_back(daemon.sandbox().start_client(r.who));
            ASSERT_TRUE(clients.back().open().ok);
            ASSERT_TRUE(clients.back().ask({"get-container", bob.who.login}).ok);
        }
        daemon.journal().clear();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i) {
            SCOPED_TRACE(i + 1);
            const client_answer answer = clients[i].ask({"auth", bob.password});
            EXPECT_EQ(answer.ok, i < r.admitted) << answer.describe();
            if (!answer.ok) {
                EXPECT_EQ(answer.category, "transfer") << answer.describe();
            }
        }
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
            << "the handshakes took longer than one window";
        // The last line of an admitted SetAuthData may follow its answer.
        const journal_match processed = daemon_line(journal_priority::info, "The request was processed: Auth");
        for (int wait = 0; wait < 50 && daemon.journal().count(processed) < static_cast<std::size_t>(r.admitted);
             ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(daemon.journal().count(processed), static_cast<std::size_t>(r.admitted));
        EXPECT_EQ(daemon.journal().count(daemon_line(journal_priority::warning, "Too many authentications")),
                  r.admitted < 10 ? 1u : 0u);
    }
    EXPECT_TRUE(run.running());
}

// A frame of garbage to every route that reads a request, on a session of
// its own that only ran Open: each call gets one answer, and the daemon
// serves on. The peer is root, whose Stop needs no frame at all (the bus
// vouches for it), so Stop is left out.
TEST_F(DaemonAttacks, GarbageFramesGetOneAnswerEachAndTheDaemonServesOn)
{
    daemon_sandbox daemon;
    sandbox_process& run = daemon.start_daemon();
    const std::string address = daemon.sandbox().bus_address();
    struct route {
        const char* path;
        const char* interface;
        const char* member;
    };
    const route routes[] = {
        {"/ru/corvane/system/session", "ru.corvane.system.session", "SetPrivateParameter"},
        {"/ru/corvane/system/session", "ru.corvane.system.session", "SetupAuthenticatedSession"},
        {"/ru/corvane/system/session", "ru.corvane.system.session", "SwitchContext"},
        {"/ru/corvane/system/session", "ru.corvane.system.session", "SetupComplete"},
        {"/ru/corvane/system/session/auth", "ru.corvane.system.session.auth", "SetAuthData"},
        {"/ru/corvane/system/userManage", "ru.corvane.system.userManage", "GetContainer"},
        {"/ru/corvane/system/authentication", "ru.corvane.authentication", "Identify"},
        {"/ru/corvane/system/status", "ru.corvane.system.status", "GetProfile"},
        {"/ru/corvane/system/status", "ru.corvane.system.status", "GetList"},
        {"/ru/corvane/system/status", "ru.corvane.system.status", "GetAdminList"},
        {"/ru/corvane/system/service", "ru.corvane.system.service", "GetPublicKey"},
        {"/ru/corvane/system/userManage", "ru.corvane.system.userManage.admin", "Add"},
        {"/ru/corvane/system/userManage", "ru.corvane.system.userManage.admin", "Remove"},
        {"/ru/corvane/system/status", "ru.corvane.system.status", "GetInfo"},
        {"/ru/corvane/system/userManage", "ru.corvane.system.userManage.user", "GetSymmetricMaterial"},
        {"/ru/corvane/system/userManage", "ru.corvane.system.userManage.user", "GetSymmetricMaterialUuid"},
        {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "GetStatus"},
        {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "GetReady"},
        {"/ru/corvane/system/disk", "ru.corvane.system.disk.admin", "Create"},
        {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "Mount"},
        {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "Unmount"},
        {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "ForceUnmount"},
        {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "MountUuid"},
        {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "UnmountUuid"},
        {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "ForceUnmountUuid"},
        {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "IsExistUuid"},
        {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "IsCreated"},
        {"/ru/corvane/system/applied", "ru.corvane.system.applied", "Deinit"},
    };
    // Words that are no frame of any step: an unknown header and phase, and
    // a frame of a data header with a lying length.
    struct garbage {
        const char* what;
        std::uint32_t header;
        std::uint32_t phase;
    };
    const garbage frames[] = {{"unknown words", 0xdeadbeef, 0x7fffffff}, {"a data header out of place", 1, 16}};
    for (const garbage& g : frames) {
        SCOPED_TRACE(g.what);
        // Serials count per connection: a monitor per peer.
        bus_monitor monitor(address);
        private_connection peer(address);
        std::string server;
        const std::uint32_t opened = peer.send_words(dbus::bus::server, "/ru/corvane/system/session",
                                                     "ru.corvane.system.session", "Open", {4, 4});
        monitor.collect_until([&](const bus_monitor::seen& m) { return m.reply_serial == opened; });
        for (const auto& m : monitor.messages())
            if (m.reply_serial == opened && m.type == DBUS_MESSAGE_TYPE_METHOD_RETURN)
                server = m.sender;
        ASSERT_FALSE(server.empty());
        for (const route& r : routes) {
            SCOPED_TRACE(r.member);
            const std::uint32_t serial =
                peer.send_words(dbus::bus::server, r.path, r.interface, r.member, {g.header, g.phase});
            monitor.collect_until_reply(server, serial, 10000);
            monitor.collect_until([](const bus_monitor::seen&) { return false; }, 100);
            EXPECT_EQ(monitor.replies_to(server, serial).size(), 1u);
        }
    }
    expect_serving(daemon, run);
}
