#pragma once

#include <sys/types.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/journal_socket.h"
#include "testsupport/mount_sandbox.h"
#include "testsupport/sandbox_process.h"
#include "testsupport/service_data.h"
#include "testsupport/test_client.h"

namespace nrvtest {

class private_bus;

// An account of the sandbox's passwd and group files.
struct account {
    std::string login;
    uid_t uid = 0;
    gid_t gid = 0;

    static account root() { return {"root", 0, 0}; }
};

// The whole machine, as the daemon and the programs of the system see it,
// for one test process: their fixed paths writable, a system bus of its
// own, accounts of its own, a journal that the test reads, and nothing of
// it left on the machine afterwards.
//
// Building one moves the calling process (the test) into it:
//   1. a private mount namespace (mount_sandbox: also where "/" is not a
//      mount point, as in the chroot run of the root tests);
//   2. a scratch tmpfs over the machine's "/run", whose content the sandbox
//      never uses, holding the overlays' upper layers, the new root and the
//      sandbox's own "/run";
//   3. an overlay of "/" on that tmpfs, and one of every other mount the
//      machine shows (a read-only bind where an overlay is refused), so the
//      build and source trees are there wherever they live; "/proc", "/sys"
//      and "/dev" bound as they are; "/run" the sandbox's own, empty;
//   4. the fixed paths as a fresh machine has them: no "/etc/nrvctl",
//      "/nrv" or "/var/nrvvd", an empty "/etc/dbus-1/system.d";
//   5. a chroot into the new root, with the working directory kept;
//   6. the journal's socket at "/run/systemd/journal/socket", then the
//      system bus: a private dbus-daemon listening on
//      "/run/dbus/system_bus_socket", with the system bus's default policy,
//      the project's shipped policy file and "/etc/dbus-1/system.d" as its
//      policy directory; DBUS_SYSTEM_BUS_ADDRESS names it.
// The process becomes a child subreaper, so a daemon that detaches itself
// stays its child: waitable, and ended at teardown.
//
// Teardown (the destructor) ends the sandbox's processes by their pidfds
// (SIGTERM, then SIGKILL after 10 s): those it started, those adopted, and
// any other child of this process still running in the sandbox's mount
// namespace (a detached daemon that was not adopted); never a process by
// name. Then it stops the bus and the journal, leaves the chroot and
// unmounts everything. On the machine, nothing remains: where "/" is not a
// mount point, the self-bind of "/run" that mount_sandbox documents exists
// while the sandbox does.
//
// Use: from the test process's only thread, before it opens any bus
// connection (libdbus reads the bus address once per process), one sandbox
// at a time. Setup failures throw std::runtime_error; so do the other
// members where they say so. While the sandbox lives its bus is the
// process-wide one of session's test support (system_bus(),
// private_connection), so those helpers reach the daemon too; a bus_monitor
// takes bus_address().
//
// A whole-system test, in outline (the program's path comes from the build,
// e.g. a compile definition of $<TARGET_FILE:...>):
//
//   system_sandbox sandbox;
//   const account admin = sandbox.add_account("admin");
//   const account alice = sandbox.add_account("alice");
//   const service_data data;                       // service key pair
//   sandbox.install(data, {admin.login, "admin password"});
//   sandbox_process& daemon = sandbox.start({DAEMON_PATH});
//   ASSERT_TRUE(sandbox.wait_for_name(dbus::bus::server, 30000, &daemon));
//   test_client as_admin = sandbox.start_client(admin);
//   ASSERT_TRUE(as_admin.handshake(admin.login, "admin password").ok);
//   client_answer a = as_admin.call(some_method(), payload);  // a.status, a.error, a.category, a.payload
//   EXPECT_TRUE(sandbox.journal().wait_for(journal_line(journal_priority::info, "nrvctl", "...")));
//   daemon.signal(SIGTERM);
//   EXPECT_EQ(daemon.wait(), 0);
//
// A user's container file for Add: data.make_user_container(password),
// written where the test likes; a database that already holds users:
// data.write_database(path, admin, {{login, container}}).
class system_sandbox {
public:
    struct options {
        bool bus = true;
        bool journal = true;
    };

    // Where install() puts the service's files by default.
    static constexpr const char* default_service_dir = "/var/lib/nrvctl";
    // The journal's socket path and the system bus's socket path inside.
    static constexpr const char* journal_path = "/run/systemd/journal/socket";
    static constexpr const char* bus_socket_dir = "/run/dbus";

    system_sandbox();
    explicit system_sandbox(const options& choice);
    ~system_sandbox();
    system_sandbox(const system_sandbox&) = delete;
    system_sandbox& operator=(const system_sandbox&) = delete;

    // --- Accounts --------------------------------------------------------
    // Adds an account to the sandbox's "/etc/passwd" and "/etc/group" (a
    // group of its own, home "/nonexistent") with the first free uid from
    // 61000. Any login is taken as given (crafted names included) unless
    // it holds ':' or a line break.
    account add_account(const std::string& login);
    // A file as the account keeps its own: the account's, 0600, in
    // "/home/<login>" (made the account's and 0700 when needed), in place
    // of any file of that name there; returns its path. For a file the
    // account's session hands the daemon, which reads it with the
    // account's rights (a key container for Add). Throws when it cannot.
    std::string write_own_file(const account& who, const std::string& name, const byte_vector& bytes);

    // --- Processes -------------------------------------------------------
    // Starts argv[0] (a path) with the arguments, as the account (groups
    // cleared, uid and gid set; root keeps its privileges), in "/", with
    // standard input from "/dev/null" and both outputs kept for out() and
    // err(). The environment is this process's. Throws when it cannot fork.
    sandbox_process& start(const std::vector<std::string>& argv, const account& as = account::root());
    // Takes a process this one did not start into the sandbox's care (a
    // daemon that detached itself, by the pid in its pid file), so it can
    // be waited for and is ended at teardown. Throws when there is no such
    // process.
    sandbox_process& adopt(pid_t pid);
    // Copies a program into the sandbox ("/run/nrvtest/bin/<name>", mode
    // 0755) so that any account may run it, wherever the build tree lies;
    // returns the copy's path.
    std::string install_program(const std::string& path);
    // A test client running as the account (see test_client.h).
    test_client start_client(const account& as = account::root());

    // --- The bus ----------------------------------------------------------
    // Empty without a bus.
    std::string bus_address() const;
    // Makes the bus read its policy again (files written into
    // "/etc/dbus-1/system.d" since); returns once it has. Throws without a
    // bus or when the bus refuses.
    void reload_bus();
    // Ends the bus (its clients lose their connections); start_bus() starts
    // a new one at the same address.
    void stop_bus();
    void start_bus();
    // True once name has an owner on the bus; false after timeout_ms, or as
    // soon as watch (when given) has ended.
    bool wait_for_name(const std::string& name, int timeout_ms = 30000, sandbox_process* watch = nullptr);
    // The uid the bus reports for the owner of name (a well-known or unique
    // name); false when it has none.
    bool bus_uid(const std::string& name, uid_t& uid);

    // Every file the sandbox's processes wrote, seen from inside: the
    // scratch tmpfs, reached through the machine's root, holding each
    // overlay's upper layer ("layer/<n>/upper", "layer/0" for "/") and the
    // sandbox's own "/run" ("run"). For checks over all that a run left on
    // disk; "/dev/shm" and file systems mounted inside are not there.
    std::string written_view() const;
    // The machine's own path as seen from inside (through the machine's
    // root, not the overlay), for a test that must leave a file behind:
    // its failure's screenshots under the build tree, or pictures it is
    // told to write into the source tree.
    std::string machine_path(const std::string& path) const;

    // --- The journal ------------------------------------------------------
    // Throws when the sandbox runs without one.
    journal_socket& journal();

    // --- The system's files -----------------------------------------------
    // "/etc/nrvctl/nrvctl.conf" naming service_dir as service_path.
    void write_config(const std::string& service_dir);
    // A workstation as the initialiser leaves it: the configuration, and in
    // service_dir (made 0755 when missing) "service.bin" and "database.bin"
    // of data with the administrator, whose account must exist; the
    // administrator's bus policy file; the bus reloaded.
    void install(const service_data& data, const admin_account& admin,
                 const std::string& service_dir = default_service_dir);

private:
    void set_up();
    void tear_down();
    void end_processes();
    sandbox_process& keep(pid_t pid, std::string out, std::string err);

    options m_options;
    mount_sandbox m_mounts;
    std::string m_scratch;
    std::string m_root;
    int m_host_root = -1;
    std::string m_cwd;
    std::string m_namespace;
    bool m_inside = false;
    std::unique_ptr<private_bus> m_bus;
    std::unique_ptr<journal_socket> m_journal;
    std::list<sandbox_process> m_processes;
    unsigned m_outputs = 0;
    std::string m_client_program;
};

}  // namespace nrvtest
