/*
 * Builds the daemon's whole-system test environment on a system_sandbox. The constructor adds the
 * administrator's account and installs the service data. add_user and add_users append to the
 * registered list and rewrite "database.bin" each time, so they belong before start_daemon. launch
 * puts the chosen build's program in front of the arguments; start_daemon waits for the bus name,
 * and session requires a successful handshake. shutdown_listener and the file helpers work on
 * their own.
 */
#include "daemon_sandbox.h"

#include <dbus/dbus.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "crypto/init_vector.h"
#include "database/database.h"
#include "database/service_file.h"
#include "foundation/nrvpath.h"
#include "session/bus_names.h"

#ifndef NRVCTLD_TEST_PROGRAM
#error "NRVCTLD_TEST_PROGRAM and NRVCTLD_PROGRAM must name the daemon's two builds"
#endif

namespace nrvtest {

namespace {

constexpr const char* the_admin = "nrvadmin";
constexpr const char* the_admin_password = "administrator's password";
// The daemon's start-up derives nothing from a password, but the product's
// handshake does, with the product's count: ample time for both.
constexpr int start_timeout_ms = 60000;

}  // namespace

std::string daemon_program(daemon_build build)
{
    return build == daemon_build::test ? NRVCTLD_TEST_PROGRAM : NRVCTLD_PROGRAM;
}

journal_match daemon_line(int priority, const std::string& text)
{
    return journal_line(priority, "nrvctld", text);
}

// Relies on member declaration order: m_sandbox exists before m_admin calls add_account, and
// m_data before install reads it.
daemon_sandbox::daemon_sandbox()
    : m_admin(m_sandbox.add_account(the_admin)), m_admin_login{the_admin, the_admin_password}
{
    m_sandbox.install(m_data, m_admin_login);
}

std::string daemon_sandbox::service_path() const
{
    return std::string(system_sandbox::default_service_dir) + "/" + nrvpath::service_file_name;
}

std::string daemon_sandbox::database_path() const
{
    return std::string(system_sandbox::default_service_dir) + "/" + nrvpath::database_file_name;
}

user_account daemon_sandbox::add_user(const std::string& login, const std::string& password)
{
    user_account user{m_sandbox.add_account(login), password};
    // The whole database is rewritten with the administrator and every user so far; a repeated
    // login is appended again, not replaced.
    m_users.push_back({login, m_data.make_user_container(password)});
    m_data.write_database(database_path(), m_admin_login, m_users);
    return user;
}

void daemon_sandbox::add_users(std::size_t count)
{
    // Starts at 1, so count 3 yields "user1".."user3" with passwords "password 1".."password 3";
    // count 0 still rewrites the file unchanged.
    for (std::size_t i = 1; i <= count; ++i)
        m_users.push_back({"user" + std::to_string(i), m_data.make_user_container("password " + std::to_string(i))});
    m_data.write_database(database_path(), m_admin_login, m_users);
}

sandbox_process& daemon_sandbox::launch(const std::vector<std::string>& args, daemon_build build)
{
    std::vector<std::string> argv{daemon_program(build)};
    argv.insert(argv.end(), args.begin(), args.end());
    return m_sandbox.start(argv);
}

sandbox_process& daemon_sandbox::start_daemon(daemon_build build)
{
    sandbox_process& daemon = launch({}, build);
    // The process is handed over so the wait can end early when the daemon exits; its status and
    // stderr then go into the exception.
    if (!m_sandbox.wait_for_name(dbus::bus::server, start_timeout_ms, &daemon))
        throw std::runtime_error("the daemon did not start: status " + std::to_string(daemon.status()) + ", " +
                                 daemon.err());
    return daemon;
}

test_client daemon_sandbox::session(const account& as, const std::string& login, const std::string& password)
{
    test_client client = m_sandbox.start_client(as);
    const client_answer answer = client.handshake(login, password);
    if (!answer.ok)
        throw std::runtime_error("the handshake of " + login + " failed: " + answer.describe());
    return client;
}

bool daemon_sandbox::registered(const std::string& login) const
{
    std::error_code ec;
    const auto credentials = service_file::read(service_path(), ec);
    // An empty second part counts as unreadable even when ec reports no error.
    if (ec || credentials.second.empty())
        throw std::runtime_error("the service file cannot be read: " + ec.message());
    crypto_factory factory;
    // Everything is built afresh from the files on disk, independent of what a running daemon
    // holds in memory.
    if (!factory.initialize(util::get_init_vector()))
        throw std::runtime_error("no crypto factory");
    Database database;
    if (!database.crypto_service().initialize(factory, ec) || !database.load(database_path(), credentials, ec))
        throw std::runtime_error("the database cannot be loaded: " + ec.message());
    return database.is_user_entry(login);
}

shutdown_listener::shutdown_listener(const std::string& bus_address)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(bus_address.c_str(), &error);
    if (connection == nullptr || !dbus_bus_register(connection, &error)) {
        // libdbus may fail without filling the error, hence the fallback text.
        const std::string why = error.message != nullptr ? error.message : "no connection";
        dbus_error_free(&error);
        if (connection != nullptr) {
            // A private connection must be closed before its last reference is dropped.
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
        throw std::runtime_error("shutdown listener: " + why);
    }
    // Without this, the bus going away would exit the test process.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    m_connection = connection;
    // Subscribes this connection to the Shutdown signal of that path and interface; other traffic
    // is popped and dropped in count.
    dbus_bus_add_match(connection,
                       "type='signal',path='/ru/corvane/signal',interface='ru.corvane.signal.action',member='Shutdown'",
                       &error);
    if (dbus_error_is_set(&error)) {
        const std::string why = error.message;
        dbus_error_free(&error);
        throw std::runtime_error("shutdown listener: " + why);
    }
}

shutdown_listener::~shutdown_listener()
{
    auto* connection = static_cast<DBusConnection*>(m_connection);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

int shutdown_listener::count(int wait_ms)
{
    auto* connection = static_cast<DBusConnection*>(m_connection);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // A do-while makes at least one 50 ms read pass even for wait_ms 0; the default 500 gives
    // about ten passes. m_count keeps growing across calls.
    do {
        dbus_connection_read_write(connection, 50);
        while (DBusMessage* message = dbus_connection_pop_message(connection)) {
            if (dbus_message_is_signal(message, "ru.corvane.signal.action", "Shutdown"))
                ++m_count;
            dbus_message_unref(message);
        }
    } while (std::chrono::steady_clock::now() < end);
    return m_count;
}

file_stamp file_stamp::of(const std::string& path)
{
    struct stat st {};
    // lstat stamps a symlink itself, not its target; a missing path gives {0, 0}.
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    // A change time of 5 s and 7 ns becomes 5000000007.
    return {static_cast<unsigned long>(st.st_ino), st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

bool exists(const std::string& path)
{
    std::error_code ec;
    // symlink_status does not follow the link, so a dangling one still counts.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

byte_vector file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads raw bytes, whitespace included; a file that fails to open yields an empty vector.
    return byte_vector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace nrvtest
