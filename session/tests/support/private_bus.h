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
class private_bus {
public:
    private_bus();
    // A bus whose configuration and socket ("system_bus_socket") live in
    // dir, made when missing and removed with the bus, and whose policy
    // directory is policy_dir as it stands: nothing is granted to the test
    // user. The whole-system sandbox runs its bus so, on its own
    // "/run/dbus" and "/etc/dbus-1/system.d". While it lives, it is the
    // process-wide bus of system_bus().
    private_bus(const std::string& dir, const std::string& policy_dir);
    ~private_bus();
    private_bus(const private_bus&) = delete;
    private_bus& operator=(const private_bus&) = delete;

    const std::string& address() const { return m_address; }
    const std::string& policy_dir() const { return m_policy_dir; }

    // Writes a policy file into the temporary policy directory and makes
    // the bus load it before returning.
    void add_policy(const std::string& file_name, const std::string& text);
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
};

// The process-wide bus: a sandbox's while one runs, else one started on
// first use.
private_bus& system_bus();

// Login of the real user running the test.
std::string current_login();

}  // namespace nrvtest
