#pragma once
#include <gio/gio.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/python_standin.h"

namespace nrvtest {

class private_bus;

// The desktop's notification service "org.freedesktop.Notifications" as a
// stand-in on a private session bus (notification_standin.py beside this
// file, run with /usr/bin/python3 and python3-dbus), and the test's handle
// on it. It shows nothing and records every Notify call, which the test
// reads over the stand-in's second name, "org.nrvtest.NotificationsControl",
// through a connection of its own.
//
//   private_bus session{private_bus::session_form{}};
//   notification_standin notifications(session);
//   ... the program notifies ...
//   auto seen = notifications.wait_for(1);
//   EXPECT_EQ(seen.at(0).body, "Tray application is started");
//
// A program under test that runs as another user needs a bus and a stand-in
// of that user (uid and gid given to both).
class notification_standin {
public:
    static constexpr const char* name = "org.freedesktop.Notifications";

    struct notification {
        std::string sender;
        // Empty when the sender had left the bus before it was asked.
        std::string pid;
        std::string app_name;
        std::string app_icon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        // Each value as text ("desktop-entry", "image-path", "urgency", ...).
        std::map<std::string, std::string> hints;
        int expire_timeout = 0;
    };

    // Starts the stand-in on the bus (a session bus) as the user, by default
    // this process's, and returns once it owns its names. Throws when it
    // cannot start, with what it wrote to standard error.
    explicit notification_standin(const private_bus& bus, uid_t uid = static_cast<uid_t>(-1),
                                  gid_t gid = static_cast<gid_t>(-1));
    // Ends it (SIGTERM) and waits for it.
    ~notification_standin();
    notification_standin(const notification_standin&) = delete;
    notification_standin& operator=(const notification_standin&) = delete;

    pid_t pid() const { return m_process.pid(); }

    // Every call recorded so far, in the order they came.
    std::vector<notification> notifications();
    void clear();
    // Waits until at least count calls are recorded, for at most
    // timeout_ms, iterating the default main context meanwhile (where a
    // program under test in this process runs its loop); returns what is
    // recorded then, which the caller checks.
    std::vector<notification> wait_for(std::size_t count, int timeout_ms = 10000);

private:
    GVariant* control(const char* method, const char* reply_type);

    python_standin m_process;
};

}  // namespace nrvtest
