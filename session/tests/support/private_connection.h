#pragma once
#include <dbus/dbus.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace nrvtest {

// A connection of its own to the private bus, unlike libdbus's shared one,
// so one test process can act as several peers and can leave the bus.
class private_connection {
public:
    // To the process-wide bus of system_bus().
    private_connection();
    // To the bus at this address (a bus of a sandbox's own).
    explicit private_connection(const std::string& address);
    ~private_connection();
    private_connection(const private_connection&) = delete;
    private_connection& operator=(const private_connection&) = delete;

    DBusConnection* get() const { return m_connection; }
    std::string unique_name() const;
    // DBUS_REQUEST_NAME_REPLY_* of a request with these flags.
    int request_name(const std::string& name, unsigned flags);
    // Sends a call with UINT32 words; returns its serial.
    std::uint32_t send_words(const std::string& destination, const std::string& path, const std::string& interface,
                             const std::string& member, std::initializer_list<std::uint32_t> words,
                             bool no_reply = false);
    // A blocking call with UINT32 words; true when the reply is not an error.
    bool call_words(const std::string& destination, const std::string& path, const std::string& interface,
                    const std::string& member, std::initializer_list<std::uint32_t> words);
    void emit(const std::string& path, const std::string& interface, const std::string& member);
    void close();

private:
    DBusMessage* make_call(const std::string& destination, const std::string& path, const std::string& interface,
                           const std::string& member, std::initializer_list<std::uint32_t> words);
    DBusConnection* m_connection = nullptr;
};

}  // namespace nrvtest
