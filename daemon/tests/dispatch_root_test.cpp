// The daemon's route table: every request reaches its worker through its
// glue (both log lines) and only past its guard; what no row serves is the
// bus library's error; a failed handshake step logs its warning alone and
// is answered once.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon_sandbox.h"
#include "session/bus_names.h"
#include "session/transfer_words.h"
#include "support/bus_monitor.h"
#include "support/private_connection.h"

using namespace nrvtest;
using header_word = transfer_protocol_header;
using phase_word = transfer_protocol_phase;

namespace {

enum class guard { none, not_opened, open, administrator, open_secured, stop };

struct route {
    const char* path;
    const char* interface;
    const char* member;
    const char* log_name;
    guard check;
};

// Rows 8 to 31: the requests answered with reply envelopes. Rows 1 to 7 are
// the handshake's steps, which a session opener walks through.
const route routes[] = {
    {"/ru/corvane/system/userManage", "ru.corvane.system.userManage", "GetContainer", "GetContainer",
     guard::not_opened},
    {"/ru/corvane/system/authentication", "ru.corvane.authentication", "Identify", "Identify", guard::none},
    {"/ru/corvane/system/status", "ru.corvane.system.status", "GetProfile", "UserProfile", guard::none},
    {"/ru/corvane/system/status", "ru.corvane.system.status", "GetList", "GetUserList", guard::administrator},
    {"/ru/corvane/system/status", "ru.corvane.system.status", "GetAdminList", "GetAdminList", guard::administrator},
    {"/ru/corvane/system/service", "ru.corvane.system.service", "GetPublicKey", "GetPublicServiceKey", guard::none},
    {"/ru/corvane/system/userManage", "ru.corvane.system.userManage.admin", "Add", "InsertUser", guard::administrator},
    {"/ru/corvane/system/userManage", "ru.corvane.system.userManage.admin", "Remove", "DeleteUser",
     guard::administrator},
    {"/ru/corvane/system/status", "ru.corvane.system.status", "GetInfo", "Info", guard::open},
    {"/ru/corvane/system/userManage", "ru.corvane.system.userManage.user", "GetSymmetricMaterial", "GetMaterial",
     guard::open},
    {"/ru/corvane/system/userManage", "ru.corvane.system.userManage.user", "GetSymmetricMaterialUuid",
     "GetMaterialByUuid", guard::open},
    {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "GetStatus", "GetStatus", guard::open},
    {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "GetReady", "GetReady", guard::open},
    {"/ru/corvane/system/disk", "ru.corvane.system.disk.admin", "Create", "CreateDisk", guard::administrator},
    {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "Mount", "Mount", guard::open_secured},
    {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "Unmount", "Unmount", guard::open},
    {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "ForceUnmount", "ForceUnmount", guard::open},
    {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "MountUuid", "MountByUuid", guard::open_secured},
    {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "UnmountUuid", "UnmountByUuid", guard::open},
    {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "ForceUnmountUuid", "ForceUnmountByUuid", guard::open},
    {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "IsExistUuid", "CheckUuid", guard::open},
    {"/ru/corvane/system/disk", "ru.corvane.system.disk.user", "IsCreated", "CheckDisk", guard::open},
    {"/ru/corvane/system/control", "ru.corvane.system.control", "Stop", "Stop", guard::stop},
    {"/ru/corvane/system/applied", "ru.corvane.system.applied", "Deinit", "Deinitialize", guard::administrator},
};

bool is_disk(const route& r)
{
    return std::string(r.path) == "/ru/corvane/system/disk";
}

client_answer call(test_client& client, const route& r)
{
    return client.ask({"call", r.path, r.interface, r.member, "-"});
}

std::string hex(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool is_code(const client_answer& a, const char* category, int value)
{
    return a.category == category && a.error == value;
}

// A guard refuses with the error envelope of its code, and the worker never
// runs; a worker's own error envelope has the same form. So only the code
// tells them apart, and the daemon's guards have codes of their own that
// nothing else gives: "nrvctl" 8192 (open, administrator, Stop's), 8195
// (not secured) and 8193 (not opened, GetContainer's, after its look-up).
bool from_guard(const client_answer& a)
{
    return is_code(a, "nrvctl", 8192) || is_code(a, "nrvctl", 8193) || is_code(a, "nrvctl", 8195);
}

// An answer of the request's worker: its reply envelope, or the error
// envelope of a code of the daemon's own categories that is no guard's.
bool from_worker(const client_answer& a)
{
    if (a.ok)
        return true;
    const bool daemons = a.category == "nrvctl" || a.category == "database" || a.category == "crypto";
    return daemons && !from_guard(a);
}

// Both lines of the glue for this request, once each since the journal was
// cleared. The second goes out after the answer.
void expect_glue_ran(journal_socket& journal, const char* log_name)
{
    const std::string name = log_name;
    EXPECT_TRUE(journal.wait_for(daemon_line(journal_priority::info, "The request was processed: " + name)));
    EXPECT_EQ(journal.count(daemon_line(journal_priority::info, "Request to be processed: " + name)), 1u);
    EXPECT_EQ(journal.count(daemon_line(journal_priority::info, "The request was processed: " + name)), 1u);
}

// The unique name that owns name on the bus.
std::string owner_of(const std::string& address, const std::string& name)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    std::string owner;
    if (connection != nullptr && dbus_bus_register(connection, &error)) {
        DBusMessage* ask =
            dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
        const char* asked = name.c_str();
        dbus_message_append_args(ask, DBUS_TYPE_STRING, &asked, DBUS_TYPE_INVALID);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, ask, 5000, &error);
        dbus_message_unref(ask);
        const char* unique = nullptr;
        if (reply != nullptr && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID))
            owner = unique;
        if (reply != nullptr)
            dbus_message_unref(reply);
    }
    dbus_error_free(&error);
    if (connection != nullptr) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
    return owner;
}

class DaemonDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for the sandbox";
    }
};

}  // namespace

// An account with a plain session only: the guarded rows refuse it with
// 8192 before their workers, the open rows reach theirs. Stop and Deinit
// are refused too, and the daemon serves on.
TEST_F(DaemonDispatch, APlainSessionIsStoppedByEachGuardAndReachesTheOpenRows)
{
    daemon_sandbox daemon;
    sandbox_process& run = daemon.start_daemon();
    test_client client = daemon.sandbox().start_client(daemon.sandbox().add_account("eve"));
    ASSERT_TRUE(client.open().ok);
    for (const route& r : routes) {
        SCOPED_TRACE(r.member);
        daemon.journal().clear();
        const client_answer answer = call(client, r);
        if (r.check == guard::none || r.check == guard::not_opened) {
            EXPECT_TRUE(from_worker(answer)) << answer.describe();
        } else {
            EXPECT_TRUE(is_code(answer, "nrvctl", 8192)) << answer.describe();
        }
        expect_glue_ran(daemon.journal(), r.log_name);
    }
    EXPECT_TRUE(run.running());
}

// An administrator's secured session passes every guard but GetContainer's,
// which a session that is open already fails with 8193: each row then
// reaches its worker, whatever that answers (Create and the mounts stop at
// the probe for the encrypting driver, with the error of reading the module
// table where a host has none). Stop and Deinit, which end the daemon, have
// tests of their own.
TEST_F(DaemonDispatch, AnAdministratorsSessionReachesEveryWorker)
{
    daemon_sandbox daemon;
    sandbox_process& run = daemon.start_daemon();
    test_client admin = daemon.admin_session();
    for (const route& r : routes) {
        if (r.check == guard::stop || std::string(r.member) == "Deinit")
            continue;
        SCOPED_TRACE(r.member);
        daemon.journal().clear();
        // GetContainer looks its name up before its guard.
        const client_answer answer = r.check == guard::not_opened
                                         ? admin.ask({"call", r.path, r.interface, r.member, hex(daemon.admin().login)})
                                         : call(admin, r);
        if (r.check == guard::not_opened) {
            EXPECT_TRUE(is_code(answer, "nrvctl", 8193)) << answer.describe();
        } else if (is_disk(r)) {
            EXPECT_TRUE(from_worker(answer) || answer.category == "system") << answer.describe();
            EXPECT_FALSE(is_code(answer, "nrvctl", 8210)) << answer.describe();
        } else {
            EXPECT_TRUE(from_worker(answer)) << answer.describe();
        }
        expect_glue_ran(daemon.journal(), r.log_name);
    }
    EXPECT_TRUE(run.running());
}

// Rows 1 to 7: the opener's handshake walks the steps, each through its
// glue; the Close row closes the session.
TEST_F(DaemonDispatch, TheHandshakeStepsRunThroughTheirGlue)
{
    daemon_sandbox daemon;
    daemon.start_daemon();
    daemon.journal().clear();
    test_client admin = daemon.admin_session();
    // The opener switches twice and sets up more than once; each step went
    // through its glue.
    for (const char* name : {"OpenSession", "Auth", "SwitchContext", "Private", "SetupSession", "SetupComplete"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(daemon.journal().wait_for(
            daemon_line(journal_priority::info, std::string("The request was processed: ") + name)));
        EXPECT_GE(daemon.journal().count(
                      daemon_line(journal_priority::info, std::string("Request to be processed: ") + name)),
                  1u);
    }
    const client_answer closed = admin.close();
    EXPECT_TRUE(closed.ok) << closed.describe();
    EXPECT_TRUE(
        daemon.journal().wait_for(daemon_line(journal_priority::info, "The request was processed: StopSession")));
}

TEST_F(DaemonDispatch, AMemberNoRowServesGetsTheBusLibrarysError)
{
    daemon_sandbox daemon;
    sandbox_process& run = daemon.start_daemon();
    test_client client = daemon.sandbox().start_client();
    ASSERT_TRUE(client.open().ok);
    struct row {
        const char* path;
        const char* interface;
        const char* member;
    };
    for (const row& r : {row{"/ru/corvane/system/status", "ru.corvane.system.status", "GetEverything"},
                         row{"/ru/corvane/system/nowhere", "ru.corvane.system.status", "GetInfo"},
                         row{"/ru/corvane/system/status", "ru.corvane.system.nothing", "GetInfo"}}) {
        SCOPED_TRACE(std::string(r.path) + " " + r.interface + " " + r.member);
        const client_answer answer = client.ask({"call", r.path, r.interface, r.member, "-"});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, 0x10002) << answer.describe();
    }
    // The session and the daemon go on: a registered row reaches its worker.
    const client_answer served =
        client.ask({"call", "/ru/corvane/system/service", "ru.corvane.system.service", "GetPublicKey", "-"});
    EXPECT_TRUE(from_worker(served)) << served.describe();
    EXPECT_TRUE(run.running());
}

TEST_F(DaemonDispatch, AFailingSwitchContextLogsOnlyItsWarning)
{
    daemon_sandbox daemon;
    daemon.start_daemon();
    daemon.journal().clear();
    // Without a session: the client half would not send it, a peer may.
    private_connection peer(daemon.sandbox().bus_address());
    EXPECT_FALSE(peer.call_words(dbus::bus::server, "/ru/corvane/system/session", "ru.corvane.system.session",
                                 "SwitchContext",
                                 {word(header_word::switch_reset), word(phase_word::confirm_required)}));
    EXPECT_TRUE(
        daemon.journal().wait_for(daemon_line(journal_priority::warning, "Unable to switch session context: ")));
    EXPECT_EQ(daemon.journal().count(
                  [](const journal_entry& e) { return e.message().find("SwitchContext") != std::string::npos; }),
              0u);
}

// The binding answers a call once: a step that answered in its own words
// and then left the call unhandled is not answered again by the bus
// library. Raw calls, as only a peer of its own would send them.
TEST_F(DaemonDispatch, AFailedSetAuthDataGetsExactlyOneAnswer)
{
    daemon_sandbox daemon;
    sandbox_process& run = daemon.start_daemon();
    const std::string address = daemon.sandbox().bus_address();
    const std::string server = owner_of(address, dbus::bus::server);
    ASSERT_FALSE(server.empty());
    const std::uint32_t open_words[] = {word(header_word::open_plain), word(phase_word::confirm_required)};
    struct row {
        const char* what;
        bool opened;
        std::uint32_t header;
        std::uint32_t phase;
    };
    const row rows[] = {
        {"no session", false, word(header_word::authenticate), word(phase_word::confirm_required)},
        {"a phase the step does not take", true, word(header_word::authenticate), word(phase_word::request)},
        {"a header of another step", true, word(header_word::open_plain), word(phase_word::confirm_required)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bus_monitor monitor(address);
        private_connection peer(address);
        if (r.opened) {
            const std::uint32_t opened =
                peer.send_words(dbus::bus::server, "/ru/corvane/system/session", "ru.corvane.system.session", "Open",
                                {open_words[0], open_words[1]});
            monitor.collect_until_reply(server, opened);
            ASSERT_EQ(monitor.replies_to(server, opened).size(), 1u);
        }
        const std::uint32_t auth =
            peer.send_words(dbus::bus::server, "/ru/corvane/system/session/auth", "ru.corvane.system.session.auth",
                            "SetAuthData", {r.header, r.phase});
        monitor.collect_until_reply(server, auth);
        // A second answer would follow the first at once.
        monitor.collect_until([](const bus_monitor::seen&) { return false; }, 500);
        EXPECT_EQ(monitor.replies_to(server, auth).size(), 1u);
    }
    EXPECT_TRUE(run.running());
}
