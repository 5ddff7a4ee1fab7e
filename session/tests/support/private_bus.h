#pragma once
#include <sys/types.h>

#include <string>

namespace nrvtest {

// A private dbus-daemon with a system-bus configuration: the default
// system policy, the policy file the project ships, and a temporary policy
// directory standing in for "/etc/dbus-1/system.d". DBUS_SYSTEM_BUS_ADDRESS
// points at it for the life of the object.
//
// libdbus reads the bus address once per process, so a process starts one
// bus and keeps it (tests run one process per case).
//
// The session-bus form (session_form) stands in for a desktop user's
// session bus instead: the stock session policy (anyone connected may own
// any name and call anyone), a service directory for activation, and
// DBUS_SESSION_BUS_ADDRESS pointing at it while it lives (the earlier value
// comes back afterwards). Like a real session bus it accepts connections
// from its own user only, the uid it runs as, and, so the test can drive and
// watch it, from the user that started it. A root test starts it as a test
// account, whose programs (run as that account) then find their session bus
// as on a desktop:
//
//   private_bus session{private_bus::session_form::as(alice.uid, alice.gid)};
//   session.add_service("org.example.Name", "/bin/false");  // activation fails
//   ... run programs as alice with DBUS_SESSION_BUS_ADDRESS = session.address()
//
// GLib's and libdbus's shared session connections are made once per process,
// as for the system bus: one session bus per test process. Inside a system_sandbox, build it after the
// sandbox (its directory then lies in the sandbox's "/tmp").
class private_bus {
public:
    struct session_form {
        // The user the bus daemon runs as; the defaults are this process's.
        // Another user needs root.
        uid_t uid = static_cast<uid_t>(-1);
        gid_t gid = static_cast<gid_t>(-1);
        // Where its configuration, socket ("session_bus_socket") and
        // service directory ("services") live, made for the bus's user and
        // removed with the bus; empty: a fresh directory under "/tmp".
        std::string dir;

        static session_form as(uid_t uid, gid_t gid)
        {
            session_form form;
            form.uid = uid;
            form.gid = gid;
            return form;
        }
    };

    private_bus();
    // A bus whose configuration and socket ("system_bus_socket") live in
    // dir, made when missing and removed with the bus, and whose policy
    // directory is policy_dir as it stands: nothing is granted to the test
    // user. The whole-system sandbox runs its bus so, on its own
    // "/run/dbus" and "/etc/dbus-1/system.d". While it lives, it is the
    // process-wide bus of system_bus().
    private_bus(const std::string& dir, const std::string& policy_dir);
    // A session bus (see above).
    explicit private_bus(const session_form& form);
    ~private_bus();
    private_bus(const private_bus&) = delete;
    private_bus& operator=(const private_bus&) = delete;

    const std::string& address() const { return m_address; }
    // Empty for a session bus.
    const std::string& policy_dir() const { return m_policy_dir; }
    bool is_session() const { return m_session; }

    // Writes a policy file into the temporary policy directory and makes
    // the bus load it before returning. A session bus has none: throws.
    void add_policy(const std::string& file_name, const std::string& text);
    // Session bus only (throws otherwise): a service file "<name>.service"
    // for activation, naming exec as its command, read by the bus before
    // this returns. A name with such a file and no owner is started on
    // demand, so a command that fails turns "ServiceUnknown" into a spawn
    // error.
    void add_service(const std::string& name, const std::string& exec);
    void reload();
    // Ends the bus daemon at once (SIGKILL), as a crash would: every
    // connection to it drops. The bus is not started again.
    void crash();

private:
    void start();

    std::string m_dir;
    std::string m_policy_dir;
    std::string m_address;
    pid_t m_pid = -1;
    bool m_process_wide = false;
    bool m_session = false;
    uid_t m_uid = static_cast<uid_t>(-1);
    gid_t m_gid = static_cast<gid_t>(-1);
    // DBUS_SESSION_BUS_ADDRESS before this bus set it.
    bool m_had_address = false;
    std::string m_previous_address;
};

// The process-wide bus: a sandbox's while one runs, else one started on
// first use.
private_bus& system_bus();

// Login of the real user running the test.
std::string current_login();

}  // namespace nrvtest
