#pragma once

#include <string>
#include <vector>

#include "testsupport/system_sandbox.h"

// The daemon's whole-system tests: a sandbox holding an initialised
// workstation (configuration, "service.bin", "database.bin" with one
// administrator whose account exists), the daemon started in it as root,
// and clients running as its accounts.
//
// Setup failures throw std::runtime_error, which fails the test with the
// step that went wrong.
namespace nrvtest {

// The two builds of the daemon: the test build, whose key containers carry
// a small PBKDF2 count, and the product.
enum class daemon_build { test, product };
std::string daemon_program(daemon_build build);

// The daemon's log lines.
journal_match daemon_line(int priority, const std::string& text);

// A registered user of the workstation, with the account of the same name.
struct user_account {
    account who;
    std::string password;
};

class daemon_sandbox {
public:
    // The sandbox, the administrator's account and the installed files; no
    // daemon runs yet.
    daemon_sandbox();

    system_sandbox& sandbox() { return m_sandbox; }
    journal_socket& journal() { return m_sandbox.journal(); }
    const service_data& data() const { return m_data; }
    const account& admin() const { return m_admin; }
    const std::string& admin_password() const { return m_admin_login.password; }

    std::string service_path() const;
    std::string database_path() const;

    // An account of that login, registered in "database.bin" as Add would
    // register it. Only before the daemon starts: the daemon reads the file
    // once.
    user_account add_user(const std::string& login, const std::string& password);

    // Registers count users ("user1", "user2", ...) without accounts, for
    // databases of a size.
    void add_users(std::size_t count);

    // Starts the daemon with these arguments, without waiting.
    sandbox_process& launch(const std::vector<std::string>& args = {}, daemon_build build = daemon_build::test);
    // Starts it in the foreground and waits until it owns its bus name;
    // throws when it ends first.
    sandbox_process& start_daemon(daemon_build build = daemon_build::test);

    // A client of that account whose whole handshake, as the session
    // opener makes it, went through; throws otherwise.
    test_client session(const account& as, const std::string& login, const std::string& password);
    test_client admin_session() { return session(m_admin, m_admin.login, admin_password()); }

    // Whether "database.bin" as it is on disk holds a user of that login.
    bool registered(const std::string& login) const;

private:
    system_sandbox m_sandbox;
    service_data m_data;
    account m_admin;
    admin_account m_admin_login;
    std::vector<registered_user> m_users;
};

// Counts the "Shutdown" signals that reach a connection of its own which
// subscribed to them, as a session opener does.
class shutdown_listener {
public:
    explicit shutdown_listener(const std::string& bus_address);
    ~shutdown_listener();
    shutdown_listener(const shutdown_listener&) = delete;
    shutdown_listener& operator=(const shutdown_listener&) = delete;

    // The signals received so far, reading for up to wait_ms more.
    int count(int wait_ms = 500);

private:
    void* m_connection = nullptr;
    int m_count = 0;
};

// Tells whether a file was written again: its inode or its time of change.
struct file_stamp {
    unsigned long inode = 0;
    long long changed_ns = 0;

    static file_stamp of(const std::string& path);
    bool operator==(const file_stamp&) const = default;
};

// Whether path names anything (a dangling symlink included).
bool exists(const std::string& path);
// A file's bytes; empty when it cannot be read.
byte_vector file_bytes(const std::string& path);

}  // namespace nrvtest
