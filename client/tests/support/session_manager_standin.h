#pragma once
#include <gio/gio.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/python_standin.h"

namespace nrvtest {

class private_bus;

// The desktop session manager "org.gnome.SessionManager" as a stand-in on a
// private session bus (session_manager_standin.py beside this file, run with
// /usr/bin/python3 and python3-gi), and the test's handle on it.
//
// It serves RegisterClient(ss) -> o and UnregisterClient(o) (which refuses a
// path it does not know, or one registered by another connection), and at
// each client path the private client interface: EndSessionResponse(bs) and
// the signals QueryEndSession(u), EndSession(u), CancelEndSession() and
// Stop(), sent by the name's owner when the test asks. The test talks to it
// through a connection of its own, over the stand-in's second name,
// "org.nrvtest.SessionManagerControl", so steering it never goes through
// the connection under test.
//
//   private_bus session{private_bus::session_form{}};
//   session_manager_standin manager(session);
//   ... the program registers ...
//   manager.emit("Stop");                      // to every client
//   manager.wait_for_responses(1);             // while the program's loop runs
//
// A program under test that runs as another user needs a bus and a stand-in
// of that user (uid and gid given to both).
class session_manager_standin {
public:
    static constexpr const char* name = "org.gnome.SessionManager";

    struct client {
        std::string app_id;
        std::string path;
        std::string sender;
    };
    struct response {
        std::string path;
        std::string sender;
        bool agree = false;
        std::string reason;
    };

    // Starts the stand-in on the bus (a session bus) as the user, by default
    // this process's, and returns once it owns its names. Throws when it
    // cannot start, with what it wrote to standard error.
    explicit session_manager_standin(const private_bus& bus, uid_t uid = static_cast<uid_t>(-1),
                                     gid_t gid = static_cast<gid_t>(-1));
    // Ends it (SIGTERM) and waits for it.
    ~session_manager_standin();
    session_manager_standin(const session_manager_standin&) = delete;
    session_manager_standin& operator=(const session_manager_standin&) = delete;

    pid_t pid() const { return m_process.pid(); }
    // Its unique name on the bus.
    const std::string& unique_name() const { return m_process.unique_name(); }

    // Sends "QueryEndSession", "EndSession", "CancelEndSession" or "Stop" on
    // one client's object, or on every client's for an empty path; the
    // flags go with the first two. Returns how many clients it reached.
    // Throws for an unknown signal or client.
    unsigned emit(const std::string& signal, const std::string& client_path = "", std::uint32_t flags = 0);
    std::vector<client> clients();
    // Every EndSessionResponse received, in order.
    std::vector<response> responses();
    // The next registration gives up the name before it answers, so the
    // client's proxy for its own object cannot be made (with a service file
    // for the name whose command fails, see private_bus::add_service); the
    // name comes back when that client unregisters.
    void fail_next_proxy();

    // Iterates the default main context (where the program under test
    // handles the signals) until count responses have come, for at most
    // timeout_ms; true when they have.
    bool wait_for_responses(std::size_t count, int timeout_ms = 10000);
    // Iterates the default main context until done() or timeout_ms.
    template <typename Done>
    static bool pump_until(Done done, int timeout_ms = 10000)
    {
        const gint64 end = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
        while (!done()) {
            if (g_get_monotonic_time() >= end)
                return false;
            pump_once();
        }
        return true;
    }

private:
    static void pump_once();
    GVariant* control(const char* method, GVariant* args, const char* reply_type);

    python_standin m_process;
};

}  // namespace nrvtest
