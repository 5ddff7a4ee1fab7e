#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <string>

namespace nrvtest {

class private_bus;

// A desktop service's stand-in: a python script run by /usr/bin/python3 as
// an account on a private session bus. The script prints "ready <unique
// name>" once it owns its names; the stand-in then opens its own connection
// to the bus, for the test's control calls. The script goes by its text:
// the account it runs as may not reach the source tree (a checkout under
// "/root"). Its standard error stays the test's, where a failure shows; it
// gets SIGTERM when the stand-in goes, or when the test process dies.
// Setup failures throw std::runtime_error naming `what`.
class python_standin {
public:
    python_standin(const private_bus& bus, const char* script, const std::string& what, uid_t uid, gid_t gid);
    ~python_standin();
    python_standin(const python_standin&) = delete;
    python_standin& operator=(const python_standin&) = delete;

    pid_t pid() const { return m_pid; }
    const std::string& unique_name() const { return m_unique_name; }
    GDBusConnection* control() const { return m_control; }

private:
    void stop(int signal);

    pid_t m_pid = -1;
    std::string m_unique_name;
    GDBusConnection* m_control = nullptr;
};

}  // namespace nrvtest
