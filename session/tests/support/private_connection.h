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
    private_connection();
    ~private_connection();
    private_connection(private_connection const&) = delete;
    private_connection& operator=(private_connection const&) = delete;

    DBusConnection* get() const { return m_connection; }
    std::string unique_name() const;
    // DBUS_REQUEST_NAME_REPLY_* of a request with these flags.
    int request_name(std::string const& name, unsigned flags);
    // Sends a call with UINT32 words; returns its serial.
    std::uint32_t send_words(std::string const& destination, std::string const& path, std::string const& interface,
                             std::string const& member, std::initializer_list<std::uint32_t> words,
                             bool no_reply = false);
    // A blocking call with UINT32 words; true when the reply is not an error.
    bool call_words(std::string const& destination, std::string const& path, std::string const& interface,
                    std::string const& member, std::initializer_list<std::uint32_t> words);
    void emit(std::string const& path, std::string const& interface, std::string const& member);
    void close();

private:
    DBusMessage* make_call(std::string const& destination, std::string const& path, std::string const& interface,
                           std::string const& member, std::initializer_list<std::uint32_t> words);
    DBusConnection* m_connection = nullptr;
};

} // namespace nrvtest
