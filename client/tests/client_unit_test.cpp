/*
 * Tests of the D-Bus client layer that need no running bus: the client error category, the single
 * category behind remote error codes, the signal match-rule builder, bus-name checks and use
 * before connect, timeout scaling, the transfer client's guards, and the path, interface and
 * member names of every session and signal descriptor. Each guard row runs on a fresh
 * transfer_client, so one row's failure cannot leave state for the next.
 */
#include <gtest/gtest.h>

#include "client/client_error.h"
#include "client/dbus_client.h"
#include "client/network_timeout.h"
#include "client/session_iface.h"
#include "client/transfer_client.h"
#include "session/network_error.h"
#include "session/transfer_error.h"

namespace ses = dbus_iface::session;
namespace sig = dbus_iface::signal;

TEST(ClientCategory, NamesAndMessages)
{
    EXPECT_STREQ(make_client_category().name(), "DBus client");
    EXPECT_EQ(make_error_code(client_error::bus_in_use).message(), "Bus already in use");
    // An unknown value falls back to "Unknown error: " and the decimal number: 0x804 is 2052.
    EXPECT_EQ(make_client_category().message(0x804), "Unknown error: 2052");
    EXPECT_TRUE(0x802 == client_error::bus_in_use);
}

TEST(RemoteErrors, ShareOneCategoryThatReportsTheLatestError)
{
    // err_code binds a number, a message and a category name into one error code.
    const std::error_code first = make_error_code(err_code(8197, "Disk not created", "nrvctl"));
    EXPECT_EQ(first.value(), 8197);
    EXPECT_EQ(first.message(), "Disk not created");
    EXPECT_STREQ(first.category().name(), "nrvctl");
    // Making a second code rewrites the one category all remote codes share, so the first code
    // keeps 8197 but now reports the second's message and name; a message read from a remote code
    // holds only until the next one is made.
    const std::error_code second = make_error_code(err_code(1029, "User not found", "database"));
    EXPECT_EQ(first.value(), 8197) << "the number stays";
    EXPECT_EQ(first.message(), "User not found") << "the text is the latest";
    EXPECT_STREQ(first.category().name(), "database");
    EXPECT_EQ(&first.category(), &second.category());
}

TEST(DbusClient, InterfaceRuleFitsIn256Bytes)
{
    // The rule wraps the interface in "type='signal',interface=''", 26 characters, so 228 'a's
    // give 254 bytes; 229 would give 255, and for that the builder returns an empty string.
    EXPECT_EQ(DbusClient::make_interface_rule("ru.corvane.signal.action"),
              "type='signal',interface='ru.corvane.signal.action'");
    EXPECT_EQ(DbusClient::make_interface_rule(std::string(228, 'a')).size(), 254u);
    EXPECT_EQ(DbusClient::make_interface_rule(std::string(229, 'a')), "");
}

TEST(DbusClient, RefusesInvalidNamesAndUseBeforeConnect)
{
    // Names that are empty, have an empty element, start or end with a dot, or have a single
    // element fail connect with invalid_bus_name and leave the client unconnected.
    for (const char* name : {"", "ru..corvane", "ru.corvane.", ".ru.corvane", "ru"}) {
        DbusClient client(name);
        std::error_code ec;
        EXPECT_FALSE(client.connect(DBUS_BUS_SYSTEM, ec)) << name;
        EXPECT_EQ(ec, make_error_code(client_error::invalid_bus_name)) << name;
        EXPECT_FALSE(client.is_connected());
    }
    // A valid name that was never connected cannot subscribe: signal_subscribe reports
    // not_connected.
    DbusClient client("ru.corvane.tester");
    std::error_code ec;
    auto handler = [](transfer_client&) { return DBUS_HANDLER_RESULT_HANDLED; };
    EXPECT_FALSE(client.signal_subscribe(sig::shutdown(), handler, ec));
    EXPECT_EQ(ec, make_error_code(client_error::not_connected));
}

TEST(NetworkTimeout, CountsUnitsOrFallsBackToTheLibraryDefault)
{
    // timeout_cast multiplies a count by the unit in milliseconds at compile time (60 at 1000 is
    // 60000, 30 at 60000 is 1800000) and passes -1 through unchanged, the value the test's name
    // ties to the library default.
    static_assert(network_timeout::timeout_cast<1000>(60) == 60000);
    static_assert(network_timeout::timeout_cast<60000>(30) == 1800000);
    static_assert(network_timeout::timeout_cast<1000>(-1) == -1);
}

TEST(TransferClient, GuardsRefuseBeforeSending)
{
    struct row {
        const char* step;
        std::function<bool(transfer_client&, std::error_code&)> run;
        std::error_code code;
    };
    // The rows show the order of checks: authenticate, switch_context and close need an open
    // session; apply_token, establish and setup_complete refuse an unsecured state; a secured open
    // without a password fails on its start condition, while an unsecured open gets as far as the
    // missing connection and reports disconnected.
    const row rows[] = {
        {"authenticate before open",
         [](transfer_client& c, std::error_code& e) { return c.authenticate(L"pw", {1}, e); },
         make_error_code(transfer_error::not_established)},
        {"switch before open", [](transfer_client& c, std::error_code& e) { return c.switch_context(e); },
         make_error_code(transfer_error::not_established)},
        {"token unsecured", [](transfer_client& c, std::error_code& e) { return c.apply_token(e); },
         make_error_code(transfer_error::establish_non_secured)},
        {"establish unsecured", [](transfer_client& c, std::error_code& e) { return c.establish(e); },
         make_error_code(transfer_error::establish_non_secured)},
        {"complete unsecured", [](transfer_client& c, std::error_code& e) { return c.setup_complete(e); },
         make_error_code(transfer_error::establish_non_secured)},
        {"close before open", [](transfer_client& c, std::error_code& e) { return c.close(true, e); },
         make_error_code(transfer_error::not_established)},
        {"secured open without a password", [](transfer_client& c, std::error_code& e) { return c.open(true, e); },
         make_error_code(transfer_error::invalid_start_condition)},
        {"open without a connection", [](transfer_client& c, std::error_code& e) { return c.open(false, e); },
         make_error_code(network_error::disconnected)},
    };
    for (const auto& r : rows) {
        transfer_client client;
        std::error_code ec;
        // Every guard must fail and leave no session established, whatever the step.
        EXPECT_FALSE(r.run(client, ec)) << r.step;
        EXPECT_EQ(ec, r.code) << r.step;
        EXPECT_FALSE(client.is_session_established()) << r.step;
    }
}

TEST(SessionDescriptors, MatchTheProxysApi)
{
    struct row {
        std::string path, interface, member;
    };
    // Reads the three names from a descriptor built on the spot, so each row compares them with
    // the literal path, interface and member the proxy exports.
    auto names = [](dbus_iface::iface&& d) { return row{d.path(), d.interface(), d.method()}; };
    const std::string disk = "/ru/corvane/session/disk";
    const std::string du = "ru.corvane.session.disk.user";
    struct expected {
        row got;
        std::string path, interface, member;
    };
    const expected table[] = {
        {names(ses::session::open()), "/ru/corvane/session/session", "ru.corvane.session.session", "Start"},
        {names(ses::session::close()), "/ru/corvane/session/session", "ru.corvane.session.session", "Stop"},
        {names(ses::control::close()), "/ru/corvane/session/control", "ru.corvane.session.control", "Close"},
        {names(ses::info::get_type()), "/ru/corvane/session/info", "ru.corvane.session.info", "GetType"},
        {names(ses::info::get_vacant()), "/ru/corvane/session/info", "ru.corvane.session.info", "GetVacant"},
        {names(ses::info::set_vacant()), "/ru/corvane/session/info", "ru.corvane.session.info", "SetVacant"},
        {names(ses::service::get_public_key()), "/ru/corvane/session/service", "ru.corvane.session.service",
         "GetPublicKey"},
        {names(ses::service::update_connector_state()), "/ru/corvane/session/service", "ru.corvane.session.service",
         "UpdateConnectorState"},
        {names(ses::service::get_connector_state()), "/ru/corvane/session/service", "ru.corvane.session.service",
         "GetConnectorState"},
        {names(ses::service::establish_safe()), "/ru/corvane/session/service", "ru.corvane.session.service",
         "EstablishSafe"},
        {names(ses::service::get_secure()), "/ru/corvane/session/service", "ru.corvane.session.service", "GetIsSecure"},
        {names(ses::disk_manage::admin::create()), disk, "ru.corvane.session.disk.admin", "Create"},
        {names(ses::disk_manage::user::mount()), disk, du, "Mount"},
        {names(ses::disk_manage::user::mount_uuid()), disk, du, "MountUuid"},
        {names(ses::disk_manage::user::unmount()), disk, du, "Unmount"},
        {names(ses::disk_manage::user::unmount_uuid()), disk, du, "UnmountUuid"},
        {names(ses::disk_manage::user::force_unmount()), disk, du, "ForceUnmount"},
        {names(ses::disk_manage::user::force_unmount_uuid()), disk, du, "ForceUnmountUuid"},
        {names(ses::disk_manage::user::get_ready()), disk, du, "GetReady"},
        {names(ses::disk_manage::user::get_status()), disk, du, "GetStatus"},
        {names(ses::user_manage::admin::add()), "/ru/corvane/session/userManage", "ru.corvane.session.userManage.admin",
         "Add"},
        {names(ses::user_manage::admin::remove()), "/ru/corvane/session/userManage",
         "ru.corvane.session.userManage.admin", "Remove"},
        {names(ses::status::get_list()), "/ru/corvane/session/status", "ru.corvane.session.status", "GetList"},
        {names(ses::status::get_admin_list()), "/ru/corvane/session/status", "ru.corvane.session.status",
         "GetAdminList"},
        {names(ses::status::get_info()), "/ru/corvane/session/status", "ru.corvane.session.status", "GetInfo"},
        {names(ses::applied::deinit()), "/ru/corvane/session/applied", "ru.corvane.session.applied", "Deinit"},
        {names(sig::update()), "/ru/corvane/signal", "ru.corvane.signal.notify", "UpdateDiskStatus"},
        {names(sig::terminate_session()), "/ru/corvane/signal", "ru.corvane.signal.action", "TerminateSession"},
        {names(sig::shutdown()), "/ru/corvane/signal", "ru.corvane.signal.action", "Shutdown"},
    };
    for (const auto& e : table) {
        // Mismatches are tagged with the expected member so a failing row can be found.
        EXPECT_EQ(e.got.path, e.path) << e.member;
        EXPECT_EQ(e.got.interface, e.interface) << e.member;
        EXPECT_EQ(e.got.member, e.member);
    }
    // The well-known bus names, and the prefix that names built from a template start with.
    EXPECT_STREQ(dbus::bus::server, "ru.corvane.server");
    EXPECT_STREQ(dbus::bus::helper, "ru.corvane.helper");
    EXPECT_STREQ(dbus::bus::name_template, "ru.corvane.");
}
