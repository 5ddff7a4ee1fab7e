#pragma once
#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>

#include "session/bytes.h"
#include "session/iface.h"

// The layer through which every transfer frame leaves and enters a process
// on a D-Bus connection. It carries the words as UINT32 arguments and the
// bytes as one "ay" argument, blocks for replies and answers the call that is
// being served. It owns no thread: everything runs on the caller's thread.
class network_protocol {
public:
    network_protocol() = default;
    network_protocol(network_protocol&& other) noexcept;
    network_protocol& operator=(network_protocol&& other) noexcept;
    network_protocol(const network_protocol&) = delete;
    network_protocol& operator=(const network_protocol&) = delete;
    ~network_protocol();

    // Addressing and state.
    void set_destination(const std::string& destination) { m_destination = destination; }
    void set_destination(std::string&& destination) { m_destination = std::move(destination); }
    void set_interface(dbus_iface::iface&& descriptor);
    void set_connection(DBusConnection* connection) { m_connection = connection; }
    // Borrows the message: it stays its owner's and is never released here.
    void set_message(DBusMessage* message);
    void set_timeout(int milliseconds) { m_timeout = milliseconds; }
    int get_timeout() const { return m_timeout; }
    bool connected() const;
    // True when destination, path, interface and member are all set and
    // well-formed.
    bool check_parameters() const;

    const std::string& destination() const { return m_destination; }
    DBusConnection* connection() const { return m_connection; }
    DBusMessage* message() const { return m_message; }

    // Blocking method calls; on success the reply is the current message.
    bool request(const bytes& data, std::error_code& ec);
    bool request(std::uint32_t header, std::uint32_t phase, std::error_code& ec);
    bool request(std::uint32_t header, std::uint32_t phase, const bytes& data, std::error_code& ec);
    bool request(std::uint32_t header, std::uint32_t phase, std::uint32_t status, std::error_code& ec);
    bool request(std::uint32_t header, std::uint32_t phase, std::uint32_t status, const bytes& data,
                 std::error_code& ec);

    // One-way calls flagged as expecting no reply.
    bool send(const bytes& data, std::error_code& ec);
    bool send(std::uint32_t header, std::uint32_t phase, std::error_code& ec);
    bool send(std::uint32_t header, std::uint32_t phase, const bytes& data, std::error_code& ec);
    bool send(std::uint32_t header, std::uint32_t phase, std::uint32_t status, std::error_code& ec);

    // Answers to the current message. A call sent without expecting a reply
    // is never answered: these return true and send nothing for it. A call
    // that was answered already is not answered again (0x10003).
    bool response(const bytes& data, std::error_code& ec);
    bool response(std::uint32_t header, std::uint32_t phase, std::error_code& ec);
    bool response(std::uint32_t header, std::uint32_t phase, const bytes& data, std::error_code& ec);
    bool response(std::uint32_t header, std::uint32_t phase, std::uint32_t status, std::error_code& ec);
    bool response(std::uint32_t header, std::uint32_t phase, std::uint32_t status, const bytes& data,
                  std::error_code& ec);

    // True once an answer to the current message has left the process.
    bool answered() const { return m_answered; }
    // Keeps the current call for an answer after this dispatch
    // (deferred_call): returns the message with a reference of the
    // caller's own, and from now on the dispatch counts the call as taken
    // care of, neither answering it nor letting the bus library do so. Null
    // without a current message.
    DBusMessage* keep_call();
    bool kept() const { return m_kept; }
    // The call is this dispatch's to answer again after all.
    void unkeep_call() { m_kept = false; }
    // True when the current message is a call whose sender waits for a reply.
    bool reply_expected() const;

    // An argument-less signal from path, interface and member; 0x10003 when
    // one of them is unset or malformed.
    bool emit_signal(std::error_code& ec);
    // The same on any connection, for the server binding's broadcasts.
    static bool broadcast(DBusConnection* connection, const std::string& path, const std::string& interface,
                          const std::string& member, std::error_code& ec);

    // Reading the current message. Only a missing message or one without
    // arguments sets the code (0x10003); arguments of other types read as 0
    // and empty bytes and leave the code as it was: the caller decides whether
    // an empty read is a failure, and names it.
    bytes receive();
    bytes receive(std::error_code& ec);
    std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bytes> receive_total();
    std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bytes> receive_total(std::error_code& ec);
    std::string get_sender_id() const;
    std::string get_sender_path() const;
    std::string get_sender_interface() const;
    std::string get_sender_method() const;
    bool is_received_method(const std::string& interface, const std::string& member) const;

    // Building blocks.
    static bool append(DBusMessage* message, const bytes& data, std::error_code& ec);
    static bool append(DBusMessage* message, const unsigned char* data, std::size_t size, std::error_code& ec);
    static bool append(DBusMessage* message, std::uint32_t value, std::error_code& ec);
    static bool append(DBusMessage* message, std::int32_t value, std::error_code& ec);
    static bool extract(DBusMessageIter* iter, std::uint32_t* value);
    static bool extract(DBusMessageIter* iter, std::int32_t* value);
    static bool extract(DBusMessageIter* iter, bytes& value);

private:
    struct arguments {
        std::uint32_t words[3];
        int count;
        const bytes* data;
    };
    bool call(const arguments& args, bool expect_reply, std::error_code& ec);
    bool answer(const arguments& args, std::error_code& ec);
    static bool append_all(DBusMessage* message, const arguments& args, std::error_code& ec);
    void take_reply(DBusMessage* reply);
    void drop_message();

    std::string m_destination;
    std::string m_interface;
    std::string m_path;
    std::string m_member;
    DBusConnection* m_connection = nullptr;
    DBusMessage* m_message = nullptr;
    int m_timeout = -1;
    bool m_owns_message = false;
    bool m_answered = false;
    bool m_kept = false;
};
