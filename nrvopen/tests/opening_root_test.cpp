// nrvopen and its proxy in the whole system: the daemon on a private system
// bus, a workstation that nrvinit prepared, and each account's desktop (its
// session bus and session manager). Passwords are typed on a
// pseudo-terminal; what the proxy asks the daemon is read off the bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "client/key_helper.h"
#include "client/session_iface.h"
#include "database/requests.h"
#include "foundation/cast.h"
#include "session/bus_names.h"
#include "session/system_iface.h"
#include "support/private_connection.h"
#include "support/workstation.h"

namespace fs = std::filesystem;
using nrvtest::account;
using nrvtest::client_answer;
using nrvtest::sandbox_process;
using nrvtest::test_client;
using testing::HasSubstr;

namespace {

namespace in = dbus_iface::session;
namespace sys = dbus_iface::system;
using byte_vector = std::vector<unsigned char>;

constexpr const char* spawned = "SPAWNED_FROM_PROCESS=YES";
constexpr int not_handled = 0x10002;
const std::string config_file = "/etc/nrvctl/nrvctl.conf";
const std::string database_file = std::string(nrvtest::workstation::service_dir) + "/database.bin";
const std::string service_file = std::string(nrvtest::workstation::service_dir) + "/service.bin";

byte_vector bytes_of(const std::string& text)
{
    return byte_vector(text.begin(), text.end());
}

// Standard output with the spinner's steps taken out.
std::string without_spinner(std::string text)
{
    for (const char* step : {" -\r", " \\\r", " |\r", " /\r"})
        for (std::size_t at; (at = text.find(step)) != std::string::npos;)
            text.erase(at, 3);
    return text;
}

std::string cmdline_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Nrvopen : public testing::Test {
protected:
    void TearDown() override
    {
        // No log line of any program may hold a password.
        for (const auto& entry : m_ws.journal().entries())
            for (const std::string& password : m_passwords)
                EXPECT_EQ(entry.message().find(password), std::string::npos) << entry.message();
    }

    account user(const std::string& login = "alice")
    {
        const std::string password = login + " secret";
        m_passwords.push_back(password);
        return m_ws.add_user(login, password);
    }
    std::string password_of(const account& who)
    {
        return who.uid == m_ws.admin().uid ? m_ws.admin_password() : who.login + " secret";
    }

    // A user's session as the tray opens it: no terminal, no password.
    sandbox_process& open_spawned(const account& who)
    {
        sandbox_process& opener = m_ws.run_open(who, {}, {spawned});
        EXPECT_EQ(opener.wait(60000), 0) << opener.err();
        EXPECT_EQ(opener.out(), "");
        EXPECT_EQ(opener.err(), "");
        return m_ws.proxy_of(who);
    }

    // A session opened by hand with the typed password.
    sandbox_process& open_typed(const account& who, const std::vector<std::string>& args = {})
    {
        std::string shown;
        EXPECT_EQ(m_ws.open_with_password(who, password_of(who), args, &shown), 0) << shown;
        EXPECT_THAT(shown, HasSubstr("Success"));
        return m_ws.proxy_of(who);
    }

    // A client of the proxy with its proxy session open.
    test_client started(const account& who)
    {
        test_client client = m_ws.proxy_client(who);
        const client_answer opened = client.open();
        EXPECT_TRUE(opened.ok) << opened.describe();
        return client;
    }

    // The proxy ended in order: the daemon had its Close, both names and
    // the process are gone.
    void expect_stopped(const account& who, sandbox_process& proxy, const std::string& what)
    {
        EXPECT_TRUE(m_ws.saw_system_close(who)) << what;
        EXPECT_TRUE(m_ws.proxy_gone(who, proxy)) << what;
        EXPECT_EQ(proxy.status(), 0) << what;
    }

    nrvtest::workstation m_ws;
    std::vector<std::string> m_passwords{m_ws.admin_password()};
};

}  // namespace

TEST_F(Nrvopen, FailureTable)
{
    const account admin = m_ws.admin();
    const account alice = user();
    const account stranger = m_ws.sandbox().add_account("stranger");
    m_ws.desktop_of(admin);
    const std::string base_config = "service_path = /var/lib/nrvctl\n";
    const auto config = [&](const std::string& text) { std::ofstream(config_file, std::ios::trunc) << text; };
    const auto web_files = [](bool present) {
        for (const char* path : {"/usr/bin/nrvface", "/usr/bin/nrvuibs"}) {
            if (present)
                std::ofstream(path) << "#!/bin/sh\n";
            else
                fs::remove(path);
        }
    };
    fs::create_directories("/srv/web");
    const std::string web_config = base_config +
                                   "webserver_root_path = /srv/web\nwebserver_port = 8080\nnrvface_ip = 127.0.0.1\n"
                                   "nrvface_port = 8081\nnrvface_connection_timeout = 300\n";
    const auto replaced = [&](const std::string& key, const std::string& value) {
        std::string text = web_config;
        const auto at = text.find(key + " = ");
        const auto end = text.find('\n', at);
        text.replace(at, end - at, key + " = " + value);
        return text;
    };

    struct row {
        const char* what;
        account who;
        std::function<void()> setup;
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string out = "";
    };
    const std::string bad = "Invalid configuration: \"";
    std::vector<row> rows = {
        {"bad option", admin, [] {}, {"--bogus"}, 1, "", "Option error: Unknown option --bogus\n"},
        {"no connector program",
         admin,
         [&] { web_files(false); },
         {"-w", "-p", "x"},
         12,
         "Error: \"/usr/bin/nrvface\": No such file or directory\nThe \"nrvui\" package is not installed\n"},
        {"connector program a directory",
         admin,
         [&] {
             web_files(true);
             fs::remove("/usr/bin/nrvuibs");
             fs::create_directories("/usr/bin/nrvuibs");
         },
         {"-w", "-p", "x"},
         12,
         "Error: \"/usr/bin/nrvuibs\": The file is not a regular\nThe \"nrvui\" package is not installed\n"},
        {"no configuration",
         admin,
         [&] {
             fs::remove_all("/usr/bin/nrvuibs");
             web_files(true);
             fs::remove(config_file);
         },
         {"-p", "x"},
         255,
         "Error: The command was not executed for another reason\n"},
        {"no service path",
         admin,
         [&] { config("container_path = /x\n"); },
         {"-p", "x"},
         2,
         bad + "service_path\": Incorrect value\n"},
        {"web root missing",
         admin,
         [&] { config(replaced("webserver_root_path", "/srv/none")); },
         {"-w", "-p", "x"},
         2,
         bad + "webserver_root_path\": No such file or directory\n"},
        {"web port",
         admin,
         [&] { config(replaced("webserver_port", "65536")); },
         {"-w", "-p", "x"},
         2,
         bad + "webserver_port\": Incorrect value\n"},
        {"connector address",
         admin,
         [&] { config(replaced("nrvface_ip", "1.2.3")); },
         {"-w", "-p", "x"},
         2,
         bad + "nrvface_ip\": Incorrect value\n"},
        {"connector port",
         admin,
         [&] { config(replaced("nrvface_port", "-1")); },
         {"-w", "-p", "x"},
         2,
         bad + "nrvface_port\": Incorrect value\n"},
        {"connector time-out",
         admin,
         [&] { config(replaced("nrvface_connection_timeout", "5m")); },
         {"-w", "-p", "x"},
         2,
         bad + "nrvface_connection_timeout\": Incorrect value\n"},
        {"not initialised",
         admin,
         [&] {
             config(base_config);
             fs::rename(database_file, database_file + ".away");
         },
         {"-p", "x"},
         10,
         "Error: System isn't initialized\n"},
        {"another user named",
         admin,
         [&] { fs::rename(database_file + ".away", database_file); },
         {"-u", "alice", "-p", "x"},
         4,
         "Error: The entered user's name doesn't match the session user name\n"},
        // An empty -p is no password given: it is asked for, and without a
        // terminal none comes.
        {"empty password", admin, [] {}, {"-p", ""}, 3, "Enter password: Error: Password is empty\n"},
        {"password not UTF-8", admin, [] {}, {"-p", "\xff\xfe"}, 3, "Error: Password is empty\n"},
        {"wrong password", alice, [] {}, {"-p", "not the password"}, 5, "Error: Invalid password or username\n"},
        {"unknown user", stranger, [] {}, {"-p", "x"}, 5, "Error: Invalid password or username\n"},
    };
    for (const row& r : rows) {
        r.setup();
        sandbox_process& run = m_ws.run_open(r.who, r.args);
        EXPECT_EQ(run.wait(90000), r.status) << r.what << ": " << run.err();
        EXPECT_EQ(run.err(), r.err) << r.what;
        EXPECT_EQ(without_spinner(run.out()), r.out) << r.what;
        EXPECT_FALSE(m_ws.sandbox().wait_for_name(misc::get_server_bus_name(r.who.login), 0)) << r.what;
    }
}

TEST_F(Nrvopen, SessionsOpenedByHand)
{
    const account alice = user();
    const account admin = m_ws.admin();
    for (const account& who : {alice, admin}) {
        sandbox_process& proxy = open_typed(who);
        const std::string name = misc::get_server_bus_name(who.login);
        EXPECT_TRUE(m_ws.session_name_owned(who, name, 5000)) << who.login;
        EXPECT_FALSE(m_ws.system_owner(name).empty()) << who.login;
        EXPECT_TRUE(proxy.running());
        EXPECT_TRUE(m_ws.journal().wait_for(nrvtest::proxy_line(6, "Starting the proxy server")));
    }
    // The calls reach the test's monitor of the system bus on their own
    // time: the opener's Open is awaited before the first call is read.
    ASSERT_TRUE(m_ws.saw_proxy_call(alice, "ru.corvane.system.session.Open"));
    EXPECT_EQ(m_ws.proxy_calls(alice).front(), "ru.corvane.system.session.Open");
}

// The way the tools' tests run a program: typed at its prompt on its own
// terminal, its two outputs apart, and what it sends on the session bus
// recorded, the proxy's own messages left out.
TEST_F(Nrvopen, ProgramsRunAsAPersonAndTheirSessionTrafficIsSeen)
{
    const account alice = user();
    const nrvtest::tool_run opened =
        m_ws.run_tool(alice, {nrvtest::nrvopen_program()}, {{"Enter password: ", password_of(alice) + "\n"}});
    EXPECT_EQ(opened.status, 0) << opened.transcript;
    EXPECT_TRUE(opened.script_done);
    EXPECT_EQ(without_spinner(opened.out), "");
    EXPECT_EQ(opened.err, "Success\n");
    EXPECT_THAT(opened.terminal, HasSubstr("Enter password: "));
    EXPECT_EQ(opened.transcript.find("secret"), std::string::npos) << opened.transcript;

    m_ws.watch_session(alice);
    test_client client = started(alice);
    EXPECT_TRUE(client.close().ok);
    const nrvtest::tool_run signal = m_ws.run_tool(alice, {"/usr/bin/dbus-send", "--session", "--type=signal",
                                                           "/ru/corvane/session", "ru.corvane.test.UpdateDiskStatus"});
    EXPECT_EQ(signal.status, 0) << signal.transcript;
    const std::vector<std::string> traffic = m_ws.session_traffic(alice, 200);
    EXPECT_TRUE(nrvtest::has_member(traffic, "Start")) << testing::PrintToString(traffic);
    EXPECT_TRUE(nrvtest::has_member(traffic, "Stop")) << testing::PrintToString(traffic);
    EXPECT_THAT(traffic, testing::Contains("ru.corvane.test.UpdateDiskStatus"));
    EXPECT_FALSE(nrvtest::has_member(traffic, "DiskStatus"));

    // A prompt that never comes ends the run instead of hanging it.
    nrvtest::tool_options quick;
    quick.step_timeout_ms = 500;
    const nrvtest::tool_run stuck = m_ws.run_tool(alice, {"/usr/bin/sleep", "30"}, {{"never shown", "x\n"}}, quick);
    EXPECT_FALSE(stuck.script_done);
    EXPECT_EQ(stuck.status, -1);
}

TEST_F(Nrvopen, PasswordOptionLeavesNoTrace)
{
    const account alice = user();
    for (const std::string& form : {std::string("-p"), std::string("--password=")}) {
        std::vector<std::string> args = form == "-p" ? std::vector<std::string>{"-p", password_of(alice)}
                                                     : std::vector<std::string>{form + password_of(alice)};
        sandbox_process& opener = m_ws.run_open(alice, args);
        ASSERT_EQ(opener.wait(60000), 0) << opener.err();
        EXPECT_EQ(opener.err(), "Success\n");
        sandbox_process& proxy = m_ws.proxy_of(alice);
        const std::string cmdline = cmdline_of(proxy.pid());
        EXPECT_THAT(cmdline, HasSubstr(form.substr(0, 2)));
        EXPECT_EQ(cmdline.find("secret"), std::string::npos) << cmdline;
        ASSERT_TRUE(proxy.signal(SIGTERM));
        expect_stopped(alice, proxy, form);
    }
}

TEST_F(Nrvopen, WithoutSessionManagerNothingIsLeft)
{
    const account alice = user();
    m_ws.desktop_of(alice, false);
    sandbox_process& opener = m_ws.run_open(alice, {"-p", password_of(alice)});
    EXPECT_EQ(opener.wait(90000), 255);
    EXPECT_EQ(opener.err(), "Error: The command was not executed for another reason\n");
    const std::string name = misc::get_server_bus_name(alice.login);
    EXPECT_FALSE(m_ws.session_name_owned(alice, name));
    // The proxy's process is gone once the name is.
    for (int i = 0; i < 100 && !m_ws.system_owner(name).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(m_ws.system_owner(name).empty());
    EXPECT_TRUE(m_ws.journal().wait_for(nrvtest::proxy_line(4, "Unable to register the proxy server")));
    EXPECT_TRUE(m_ws.saw_system_close(alice));
}

TEST_F(Nrvopen, ProxyServesOneConnectionFromStartToStop)
{
    const account alice = user();
    sandbox_process& proxy = open_typed(alice);
    test_client client = m_ws.proxy_client(alice);

    // Before Start the caller has no proxy session: nothing is answered.
    const client_answer early_type = client.call(in::info::get_type());
    EXPECT_FALSE(early_type.ok);
    EXPECT_EQ(early_type.status, 255u);
    // A forwarded request needs no proxy session: sent bare, GetInfo still
    // reaches the daemon, though its answer has no session to go back by.
    sandbox_process& bare = m_ws.sandbox().start(
        m_ws.as_account(alice, {"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=ru.corvane.alice",
                                "/ru/corvane/session/status", "ru.corvane.session.status.GetInfo"}));
    EXPECT_NE(bare.wait(), 0);
    EXPECT_THAT(m_ws.proxy_calls(alice, 200), testing::Contains("ru.corvane.system.status.GetInfo"));

    ASSERT_TRUE(client.open().ok);
    // Relayed as the daemon sent it: the same answer as the daemon gives
    // the user's own session.
    const client_answer info = client.call(in::status::get_info());
    test_client direct = m_ws.sandbox().start_client(alice);
    ASSERT_TRUE(direct.handshake(alice.login, password_of(alice)).ok);
    const client_answer from_daemon = direct.call(sys::status::get_info());
    EXPECT_EQ(info.status, from_daemon.status) << info.describe();
    EXPECT_EQ(info.error, from_daemon.error);
    EXPECT_EQ(info.category, from_daemon.category);
    EXPECT_EQ(info.message, from_daemon.message);
    EXPECT_EQ(info.payload, from_daemon.payload);
    EXPECT_FALSE(info.payload.empty());

    const client_answer type = client.call(in::info::get_type());
    EXPECT_EQ(type.status, 0u);
    EXPECT_EQ(type.payload, cast::to_vector<unsigned int>(0xFF0F));
    const client_answer secure = client.call(in::service::get_secure());
    EXPECT_EQ(secure.status, 1u);
    EXPECT_TRUE(client.close().ok);
    EXPECT_TRUE(proxy.running());
    EXPECT_TRUE(m_ws.journal().wait_for(nrvtest::proxy_line(6, "The proxy session is closed")));

    // An administrator's request is not served here.
    test_client again = started(alice);
    EXPECT_EQ(again.call(in::disk_manage::admin::create(), bytes_of("x")).error, not_handled);
}

TEST_F(Nrvopen, AdministratorsProxyRelaysTheDaemon)
{
    const account admin = m_ws.admin();
    open_typed(admin);
    test_client client = started(admin);
    const client_answer type = client.call(in::info::get_type());
    EXPECT_EQ(type.payload, cast::to_vector<unsigned int>(0xFF00));

    // The daemon's refusal reaches the caller as the daemon made it: the
    // same value, message and category as the daemon's direct answer.
    const byte_vector unknown = Container::Profile("nobody-here", "").serialize();
    const client_answer removed = client.call(in::user_manage::admin::remove(), unknown);
    test_client direct = m_ws.sandbox().start_client();
    ASSERT_TRUE(direct.handshake(admin.login, m_ws.admin_password()).ok);
    const client_answer from_daemon = direct.call(sys::user_manage::admin::remove(), unknown);
    EXPECT_NE(from_daemon.error, 0);
    EXPECT_EQ(removed.status, from_daemon.status);
    EXPECT_EQ(removed.error, from_daemon.error) << removed.describe();
    EXPECT_EQ(removed.category, from_daemon.category);
    EXPECT_EQ(removed.message, from_daemon.message);

    // A user registered through the proxy, as nrvkey and nrvmkuser do it.
    const account bob = m_ws.sandbox().add_account("bob");
    const client_answer key = client.call(in::service::get_public_key());
    ASSERT_TRUE(key.ok) << key.describe();
    std::error_code ec;
    const byte_vector container = key_helper::make_container(L"bob secret", key.payload, ec);
    ASSERT_FALSE(container.empty()) << ec.message();
    // Hers, in a directory of hers: the daemon reads and deletes it with
    // the rights of her proxy's account.
    const std::string file = m_ws.sandbox().write_own_file(admin, "bob.container", container);
    const client_answer added = client.call(in::user_manage::admin::add(), Container::Profile("bob", file).serialize());
    EXPECT_TRUE(added.ok) << added.describe();
    EXPECT_EQ(added.status, 0u);
    EXPECT_FALSE(fs::exists(file)) << "the daemon keeps no container it has registered";
    m_ws.sandbox().reload_bus();
    m_passwords.push_back("bob secret");
    test_client as_bob = m_ws.sandbox().start_client(bob);
    EXPECT_TRUE(as_bob.handshake("bob", "bob secret").ok);

    const std::vector<std::string> calls = m_ws.proxy_calls(admin, 200);
    EXPECT_THAT(calls, testing::Contains("ru.corvane.system.userManage.admin.Add"));
    EXPECT_THAT(calls, testing::Contains("ru.corvane.system.service.GetPublicKey"));
}

TEST_F(Nrvopen, OnlyTheSessionsOwnUserIsServed)
{
    const account alice = user();
    sandbox_process& proxy = open_spawned(alice);
    test_client stranger = m_ws.proxy_client(alice, account::root());
    EXPECT_EQ(stranger.open().error, not_handled);

    // Every member, sent as plain words by a connection of root's: each is
    // left to the bus library, which answers it with an error.
    nrvtest::private_connection raw(m_ws.desktop_of(alice).bus->address());
    const std::string name = misc::get_server_bus_name(alice.login);
    const std::vector<std::shared_ptr<dbus_iface::iface>> members = {
        std::make_shared<in::session::open>(),
        std::make_shared<in::session::close>(),
        std::make_shared<in::control::close>(),
        std::make_shared<in::info::get_type>(),
        std::make_shared<in::info::get_vacant>(),
        std::make_shared<in::info::set_vacant>(),
        std::make_shared<in::disk_manage::user::get_status>(),
        std::make_shared<in::disk_manage::user::mount>(),
        std::make_shared<in::status::get_info>(),
        std::make_shared<in::service::establish_safe>(),
        std::make_shared<in::service::get_secure>(),
    };
    for (const auto& member : members)
        EXPECT_FALSE(raw.call_words(name, member->path(), member->interface(), member->method(), {7, 4, 1}))
            << member->method();

    // The session's own user is served, and the proxy lives on.
    test_client own = started(alice);
    EXPECT_EQ(own.call(in::service::get_secure()).status, 2u);
    EXPECT_TRUE(proxy.running());
}

TEST_F(Nrvopen, PasswordlessModeAsTheTrayUsesIt)
{
    const account alice = user();
    const account admin = m_ws.admin();
    sandbox_process& proxy = open_spawned(alice);
    test_client client = started(alice);
    EXPECT_EQ(client.call(in::info::get_type()).payload, cast::to_vector<unsigned int>(0xFF0F));
    EXPECT_EQ(client.call(in::service::get_secure()).status, 2u);
    // Forwarded over the plain system session; the daemon decides.
    const client_answer status = client.call(in::disk_manage::user::get_status());
    EXPECT_NE(status.error, not_handled) << status.describe();
    EXPECT_THAT(m_ws.proxy_calls(alice, 200), testing::Contains("ru.corvane.system.disk.user.GetStatus"));
    // No password was asked for, and no SetAuthData went out.
    EXPECT_THAT(m_ws.proxy_calls(alice), testing::Not(testing::Contains("ru.corvane.system.session.auth.SetAuthData")));
    EXPECT_TRUE(proxy.running());

    // "yes" is not the tray: the password is asked for, and without a
    // terminal none comes.
    sandbox_process& lower = m_ws.run_open(admin, {}, {"SPAWNED_FROM_PROCESS=yes"});
    EXPECT_EQ(lower.wait(60000), 3);
    EXPECT_THAT(lower.err(), HasSubstr("Error: Password is empty\n"));
    // The daemon confirms users only.
    sandbox_process& as_admin = m_ws.run_open(admin, {}, {spawned});
    EXPECT_EQ(as_admin.wait(60000), 5);
    EXPECT_EQ(as_admin.err(), "");
    EXPECT_TRUE(m_ws.saw_system_close(admin));
}

TEST_F(Nrvopen, SecondOpeningReportsTheRunningSession)
{
    const account alice = user();
    const account admin = m_ws.admin();
    open_typed(admin);
    sandbox_process& again = m_ws.run_open(admin, {"-p", "whatever"});
    EXPECT_EQ(again.wait(60000), 6);
    EXPECT_EQ(again.err(), "Error: Session is already open\n");

    open_typed(alice);
    sandbox_process& secured = m_ws.run_open(alice, {"-p", "whatever"});
    EXPECT_EQ(secured.wait(60000), 6);
    EXPECT_EQ(secured.err(), "Error: Session is already open\n");
}

// Each trigger on a fresh session of the tray's kind (no handshake cost):
// one orderly stop, the daemon's Close, both names gone.
TEST_F(Nrvopen, StopTriggers)
{
    const account alice = user();
    struct row {
        const char* what;
        std::function<void(sandbox_process&)> trigger;
    };
    const std::vector<row> rows = {
        {"SIGTERM", [](sandbox_process& p) { p.signal(SIGTERM); }},
        {"SIGTERM twice",
         [](sandbox_process& p) {
             p.signal(SIGTERM);
             p.signal(SIGTERM);
         }},
        {"SIGHUP", [](sandbox_process& p) { p.signal(SIGHUP); }},
        {"SIGINT", [](sandbox_process& p) { p.signal(SIGINT); }},
        {"SIGQUIT", [](sandbox_process& p) { p.signal(SIGQUIT); }},
        {"session manager's Stop",
         [&](sandbox_process&) { EXPECT_EQ(m_ws.desktop_of(alice).manager->emit("Stop"), 1u); }},
        {"Close from an open proxy session",
         [&](sandbox_process& p) {
             // Without a proxy session of its own the caller is refused (it
             // cannot even be answered), and the proxy runs on.
             sandbox_process& bare = m_ws.sandbox().start(
                 m_ws.as_account(alice, {"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=ru.corvane.alice",
                                         "/ru/corvane/session/control", "ru.corvane.session.control.Close"}));
             EXPECT_NE(bare.wait(), 0);
             EXPECT_TRUE(p.running());
             test_client with = started(alice);
             const client_answer closed = with.call(in::control::close());
             EXPECT_TRUE(closed.ok) << closed.describe();
             EXPECT_EQ(closed.status, 0u);
         }},
        {"forged Shutdown, then SIGTERM",
         [&](sandbox_process& p) {
             const account mallory = m_ws.sandbox().add_account("mallory");
             // Broadcast and sent to the opener's name alone, by another
             // account; then broadcast by root, which is not the daemon either.
             for (const std::string& to : {std::string(), "--dest=" + misc::get_server_bus_name(alice.login)}) {
                 std::vector<std::string> argv{"/usr/bin/dbus-send", "--system", "--type=signal"};
                 if (!to.empty())
                     argv.push_back(to);
                 argv.insert(argv.end(), {"/ru/corvane/signal", "ru.corvane.signal.action.Shutdown"});
                 sandbox_process& forger = m_ws.sandbox().start(argv, mallory);
                 EXPECT_EQ(forger.wait(), 0) << forger.err();
             }
             nrvtest::private_connection root(m_ws.sandbox().bus_address());
             root.emit("/ru/corvane/signal", "ru.corvane.signal.action", "Shutdown");
             std::this_thread::sleep_for(std::chrono::milliseconds(500));
             EXPECT_TRUE(p.running());
             test_client still = started(alice);
             EXPECT_EQ(still.call(in::service::get_secure()).status, 2u);
             p.signal(SIGTERM);
         }},
    };
    for (const row& r : rows) {
        sandbox_process& proxy = open_spawned(alice);
        r.trigger(proxy);
        expect_stopped(alice, proxy, r.what);
    }
    EXPECT_EQ(m_ws.journal().count(nrvtest::proxy_line(6, "Stopping the proxy server")), rows.size());
}

TEST_F(Nrvopen, StartingProcessWatched)
{
    const account alice = user();
    const std::string program = m_ws.sandbox().install_program(nrvtest::nrvopen_program());
    const std::string address = m_ws.desktop_of(alice).address_entry();
    // The starting process stays, as the tray does, until it is killed.
    sandbox_process& parent = m_ws.sandbox().start(
        {"/bin/sh", "-c", "/usr/bin/env " + address + " " + spawned + " " + program + " && exec sleep 600"}, alice);
    sandbox_process& proxy = m_ws.proxy_of(alice);
    EXPECT_TRUE(parent.signal(SIGKILL));
    EXPECT_NE(parent.wait(), sandbox_process::still_running);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_ws.proxy_gone(alice, proxy, 4000));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::milliseconds(3000));
    EXPECT_TRUE(m_ws.saw_system_close(alice));

    // A living parent of another user is not taken for a dead one.
    const std::vector<std::string> as_alice = m_ws.as_account(alice, {program}, {spawned});
    std::string line;
    for (const auto& word : as_alice)
        line += word + " ";
    sandbox_process& root_parent = m_ws.sandbox().start({"/bin/sh", "-c", line + "&& exec sleep 600"});
    sandbox_process& watched = m_ws.proxy_of(alice);
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_TRUE(watched.running());
    root_parent.signal(SIGKILL);
    EXPECT_NE(root_parent.wait(), sandbox_process::still_running);
    EXPECT_TRUE(m_ws.proxy_gone(alice, watched, 4000));
}

TEST_F(Nrvopen, DaemonShutdownStopsTheProxy)
{
    const account alice = user();
    sandbox_process& proxy = open_spawned(alice);
    ASSERT_TRUE(m_ws.daemon().signal(SIGTERM));
    EXPECT_EQ(m_ws.daemon().wait(), 0);
    EXPECT_TRUE(m_ws.saw_system_close(alice));
    EXPECT_TRUE(m_ws.proxy_gone(alice, proxy));
}

// A daemon that goes without its "Shutdown" (killed, or its name gone while
// a new one starts) takes the sessions it held with it: each proxy ends
// within moments, its user's tools find no session, and a new opening works
// at once. Each row kills the daemon under one kind of session and starts
// the next daemon itself.
TEST_F(Nrvopen, ProxyEndsWithItsDaemon)
{
    const account alice = user();
    const account admin = m_ws.admin();
    struct row {
        const char* what;
        account who;
        bool typed;
        int signal;
        // The next daemon starts before the old proxy could have ended.
        bool restart_at_once;
    };
    const row rows[] = {
        {"SIGKILL under a secured user's session", alice, true, SIGKILL, false},
        {"SIGKILL under the tray's session", alice, false, SIGKILL, false},
        {"SIGKILL under an administrator's session", admin, true, SIGKILL, false},
        {"SIGKILL, and a new daemon at once", alice, true, SIGKILL, true},
        {"SIGTERM, and a new daemon at once", alice, true, SIGTERM, true},
    };
    const std::string mount = nrvtest::tool_program("nrvmount");
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sandbox_process& proxy = r.typed ? open_typed(r.who) : open_spawned(r.who);
        ASSERT_TRUE(proxy.running());
        const std::string old_daemon = m_ws.system_owner(dbus::bus::server);
        ASSERT_TRUE(m_ws.daemon().signal(r.signal));
        ASSERT_NE(m_ws.daemon().wait(30000), sandbox_process::still_running);
        const auto gone = std::chrono::steady_clock::now();
        // The proxy's end is timed apart from the new daemon's start-up,
        // which a sanitizer on a loaded machine may make long.
        std::future<std::chrono::steady_clock::time_point> ended =
            std::async(std::launch::async, [pidfd = proxy.pidfd()] {
                pollfd end{pidfd, POLLIN, 0};
                ::poll(&end, 1, 5000);
                return std::chrono::steady_clock::now();
            });
        if (r.restart_at_once) {
            m_ws.restart_daemon();
            ASSERT_NE(m_ws.system_owner(dbus::bus::server), old_daemon);
        }
        EXPECT_TRUE(m_ws.proxy_gone(r.who, proxy, 5000));
        EXPECT_LT(ended.get() - gone, std::chrono::milliseconds(3000));
        EXPECT_EQ(proxy.status(), 0);
        if (r.who.uid != admin.uid) {
            const nrvtest::tool_run status = m_ws.run_tool(r.who, {mount, "-u"});
            EXPECT_EQ(status.status, 2) << status.transcript;
            EXPECT_EQ(status.err, "Error: Session isn't open\n");
        }
        if (proxy.running())
            proxy.signal(SIGKILL);
        if (!r.restart_at_once)
            m_ws.restart_daemon();
        sandbox_process& again = r.typed ? open_typed(r.who) : open_spawned(r.who);
        // The new session reaches the new daemon: a secured one has its
        // answers, the tray's is served by its proxy.
        test_client client = started(r.who);
        if (r.typed) {
            const client_answer info = client.call(in::status::get_info());
            EXPECT_TRUE(info.ok) << info.describe();
            EXPECT_FALSE(info.payload.empty());
        } else {
            EXPECT_EQ(client.call(in::service::get_secure()).status, 2u);
        }
        client.finish();
        again.signal(SIGTERM);
        expect_stopped(r.who, again, std::string(r.what) + ", the new session");
    }
}

TEST_F(Nrvopen, SessionBusLossStillClosesTheSystemSession)
{
    const account alice = user();
    sandbox_process& proxy = open_spawned(alice);
    m_ws.desktop_of(alice).bus->crash();
    EXPECT_TRUE(m_ws.saw_system_close(alice));
    EXPECT_EQ(proxy.wait(10000), 0);
    EXPECT_TRUE(m_ws.system_owner(misc::get_server_bus_name(alice.login)).empty());
}

TEST_F(Nrvopen, DeinitThroughTheProxy)
{
    const account admin = m_ws.admin();
    sandbox_process& proxy = open_typed(admin);
    auto deinit = std::make_unique<nrvtest::terminal_program>(
        m_ws.as_account(admin, {m_ws.sandbox().install_program(NRVINIT_TEST_PROGRAM), "--deinit"}));
    ASSERT_TRUE(deinit->expect("? [y|N]: ")) << deinit->shown();
    deinit->send("y");
    EXPECT_EQ(deinit->wait(), 0) << deinit->shown();
    EXPECT_THAT(deinit->shown(), HasSubstr("Deinitialization successful"));
    EXPECT_FALSE(fs::exists(database_file));
    EXPECT_FALSE(fs::exists(service_file));
    EXPECT_EQ(m_ws.daemon().wait(), 0);
    expect_stopped(admin, proxy, "Deinit");
}

TEST_F(Nrvopen, RefusedDeinitStillStopsTheProxy)
{
    const account admin = m_ws.admin();
    sandbox_process& proxy = open_typed(admin);
    fs::remove(database_file);
    test_client client = started(admin);
    const client_answer refused = client.call(in::applied::deinit());
    EXPECT_EQ(refused.status, 255u);
    EXPECT_NE(refused.error, 0) << refused.describe();
    // The daemon stops after a Deinit, refused or not: the proxy's Close
    // reaches it when the proxy stops first; otherwise the proxy hears that
    // the service has gone and sends none.
    EXPECT_TRUE(m_ws.proxy_gone(admin, proxy));
    EXPECT_EQ(proxy.status(), 0);
    const bool closed = m_ws.saw_system_close(admin, 1000);
    EXPECT_TRUE(closed || m_ws.journal().wait_for(nrvtest::proxy_line(4, "The service has gone: the session is over")))
        << "neither a Close nor the service's end heard";
}

TEST_F(Nrvopen, SystemBusLossStopsTheProxyInOrder)
{
    const account alice = user();
    sandbox_process& proxy = open_spawned(alice);
    m_ws.sandbox().stop_bus();
    // The proxy ends in order rather than by the bus library's exit. Its
    // Close cannot reach the daemon any more, and it says so; unless the
    // ending bus dropped the daemon's connection first and told the proxy,
    // which then knows the session is gone and sends none.
    EXPECT_EQ(proxy.wait(10000), 0);
    EXPECT_TRUE(m_ws.journal().wait_for(nrvtest::proxy_line(6, "Stopping the proxy server")));
    const auto said = [this] {
        return m_ws.journal().count(nrvtest::proxy_line(4, "Unable to close the system session")) +
               m_ws.journal().count(nrvtest::proxy_line(4, "The service has gone: the session is over"));
    };
    for (int wait = 0; wait < 50 && said() == 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(said(), 1u);
    EXPECT_FALSE(m_ws.session_name_owned(alice, misc::get_server_bus_name(alice.login)));
    const nrvtest::tool_run status = m_ws.run_tool(alice, {nrvtest::tool_program("nrvmount"), "-u"});
    EXPECT_EQ(status.status, 2) << status.transcript;
    EXPECT_EQ(status.err, "Error: Session isn't open\n");
}
