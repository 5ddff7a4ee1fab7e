#pragma once
#include <dbus/dbus.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nrvtest {

// A monitoring connection on the private bus: it sees a copy of every
// message the bus routes, also replies that the bus then refuses to deliver,
// so a test can count the answers a call really got.
class bus_monitor {
public:
    explicit bus_monitor(const std::string& address);
    ~bus_monitor();
    bus_monitor(const bus_monitor&) = delete;
    bus_monitor& operator=(const bus_monitor&) = delete;

    struct seen {
        int type;
        std::string sender;
        std::uint32_t serial;
        std::uint32_t reply_serial;
        std::string member;
        std::string interface;
        std::string path;
        std::string destination;
        // The string arguments of a signal (NameOwnerChanged: name, old
        // owner, new owner); empty for other messages.
        std::vector<std::string> strings;
    };

    // Collects messages until one answers `serial` from `sender`, or until
    // `timeout_ms` passes.
    void collect_until_reply(const std::string& sender, std::uint32_t serial, int timeout_ms = 5000);
    // Collects messages until one satisfies `done`, or until `timeout_ms`
    // passes; messages() already holds the one `done` is shown.
    void collect_until(const std::function<bool(const seen&)>& done, int timeout_ms = 5000);
    // Everything collected so far, in the order the bus routed it.
    const std::vector<seen>& messages() const { return m_seen; }
    // Every unique name that came to own `name` so far, in order.
    std::vector<std::string> owners_of(const std::string& name) const;
    // The method calls `sender` made, in order: what a client asked of
    // whom.
    std::vector<seen> calls_from(const std::string& sender) const;
    // Answers from `sender` to the call with `serial`.
    std::vector<seen> replies_to(const std::string& sender, std::uint32_t serial) const;

private:
    DBusConnection* m_connection = nullptr;
    std::vector<seen> m_seen;
};

}  // namespace nrvtest
