/*
 * Carries one session's side of the bus: the connection, the destination, path, interface and
 * member for outgoing calls, and a current message. That message is either an incoming call
 * borrowed for one dispatch (set_message) or an owned reply (take_reply). request and send pack up
 * to three UINT32 words and an optional byte array through call; response goes through answer,
 * which replies once to the current call. receive reads the same layout back. m_answered and
 * m_kept tell the dispatcher whether a call was answered or held, and every change of message
 * clears them.
 */
#include "session/network_protocol.h"

#include <cerrno>
#include <utility>

#include "session/bus_checks.h"
#include "session/network_error.h"

namespace {

// Both allocation failures and refused sends in libdbus are reported as this error.
std::error_code no_memory()
{
    return std::make_error_code(std::errc::not_enough_memory);
}

std::string text_or_empty(const char* s)
{
    return s != nullptr ? std::string(s) : std::string();
}

}  // namespace

// The moved-from side is left with null pointers, no ownership and timeout -1, so its destructor
// releases nothing. Its strings are cleared because a moved-from std::string is only valid but
// unspecified.
network_protocol::network_protocol(network_protocol&& other) noexcept
    : m_destination(std::move(other.m_destination)),
      m_interface(std::move(other.m_interface)),
      m_path(std::move(other.m_path)),
      m_member(std::move(other.m_member)),
      m_connection(std::exchange(other.m_connection, nullptr)),
      m_message(std::exchange(other.m_message, nullptr)),
      m_timeout(std::exchange(other.m_timeout, -1)),
      m_owns_message(std::exchange(other.m_owns_message, false)),
      m_answered(std::exchange(other.m_answered, false)),
      m_kept(std::exchange(other.m_kept, false))
{
    other.m_destination.clear();
    other.m_interface.clear();
    other.m_path.clear();
    other.m_member.clear();
}

network_protocol& network_protocol::operator=(network_protocol&& other) noexcept
{
    if (this != &other) {
        // The owned reply held here is released before the other's message is taken over, or it
        // would leak.
        drop_message();
        m_destination = std::exchange(other.m_destination, {});
        m_interface = std::exchange(other.m_interface, {});
        m_path = std::exchange(other.m_path, {});
        m_member = std::exchange(other.m_member, {});
        m_connection = std::exchange(other.m_connection, nullptr);
        m_message = std::exchange(other.m_message, nullptr);
        m_timeout = std::exchange(other.m_timeout, -1);
        m_owns_message = std::exchange(other.m_owns_message, false);
        m_answered = std::exchange(other.m_answered, false);
        m_kept = std::exchange(other.m_kept, false);
    }
    return *this;
}

network_protocol::~network_protocol()
{
    drop_message();
}

// Only an owned reply is unreferenced; a borrowed call stays the dispatcher's. Both flags are
// reset so they always describe the message now held.
void network_protocol::drop_message()
{
    if (m_message != nullptr && m_owns_message)
        dbus_message_unref(m_message);
    m_message = nullptr;
    m_owns_message = false;
    m_answered = false;
    m_kept = false;
}

// Hands the caller a new reference it must release, as deferred_call does in drop. m_kept lasts
// until the next change of message, which the dispatcher reads before clearing it. Returns null
// when no message is held.
DBusMessage* network_protocol::keep_call()
{
    if (m_message == nullptr)
        return nullptr;
    m_kept = true;
    return dbus_message_ref(m_message);
}

// No reference is taken, so the caller must clear it with nullptr before the message goes away.
// The dispatcher and deferred_call both do so after the handler runs.
void network_protocol::set_message(DBusMessage* message)
{
    drop_message();
    m_message = message;
}

// The reply's reference passes to this object and is released on the next change of message or on
// destruction; nullptr just clears.
void network_protocol::take_reply(DBusMessage* reply)
{
    drop_message();
    m_message = reply;
    m_owns_message = reply != nullptr;
}

// The destination is left as it was; only path, interface and member come from the descriptor.
void network_protocol::set_interface(dbus_iface::iface&& descriptor)
{
    m_path = descriptor.path();
    m_interface = descriptor.interface();
    m_member = descriptor.method();
}

bool network_protocol::connected() const
{
    return m_connection != nullptr && dbus_connection_get_is_connected(m_connection);
}

bool network_protocol::check_parameters() const
{
    // Empty or malformed alike: the bus library would abort on the latter.
    return bus_checks::valid_bus_name(m_destination) && bus_checks::valid_member(m_path, m_interface, m_member);
}

// False for replies, signals and calls sent with no-reply, so deferred_call never sends its
// failure error for those.
bool network_protocol::reply_expected() const
{
    return m_message != nullptr && dbus_message_get_type(m_message) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
           !dbus_message_get_no_reply(m_message);
}

bool network_protocol::append(DBusMessage* message, const bytes& data, std::error_code& ec)
{
    return append(message, data.data(), data.size(), ec);
}

bool network_protocol::append(DBusMessage* message, const unsigned char* data, std::size_t size, std::error_code& ec)
{
    // Refuses sizes the int count passed to libdbus could not hold, then those above the library's
    // array ceiling, before anything is written.
    if (size > 0x7fffffffu) {
        ec = std::make_error_code(std::errc::no_buffer_space);
        return false;
    }
    // The bus library's own ceiling for one array; it does not refuse a
    // longer one but ends the process, so the refusal is made here.
    if (size > DBUS_MAXIMUM_ARRAY_LENGTH) {
        ec = no_memory();
        return false;
    }
    DBusMessageIter iter;
    DBusMessageIter array;
    dbus_message_iter_init_append(message, &iter);
    if (!dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &array)) {
        ec = no_memory();
        return false;
    }
    // append_fixed_array takes the address of a pointer to the elements, hence this local copy.
    const unsigned char* elements = data;
    if (!dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &elements, static_cast<int>(size)) ||
        !dbus_message_iter_close_container(&iter, &array)) {
        // Abandoning the container keeps the message from being left with an open array after a
        // failed append.
        dbus_message_iter_abandon_container_if_open(&iter, &array);
        ec = no_memory();
        return false;
    }
    return true;
}

bool network_protocol::append(DBusMessage* message, std::uint32_t value, std::error_code& ec)
{
    dbus_uint32_t v = value;
    if (!dbus_message_append_args(message, DBUS_TYPE_UINT32, &v, DBUS_TYPE_INVALID)) {
        ec = no_memory();
        return false;
    }
    return true;
}

bool network_protocol::append(DBusMessage* message, std::int32_t value, std::error_code& ec)
{
    dbus_int32_t v = value;
    if (!dbus_message_append_args(message, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID)) {
        ec = no_memory();
        return false;
    }
    return true;
}

// Reads the current argument without moving the iterator; on a type mismatch the value is set to 0
// and false is returned.
bool network_protocol::extract(DBusMessageIter* iter, std::uint32_t* value)
{
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_UINT32) {
        *value = 0;
        return false;
    }
    dbus_uint32_t v = 0;
    dbus_message_iter_get_basic(iter, &v);
    *value = v;
    return true;
}

bool network_protocol::extract(DBusMessageIter* iter, std::int32_t* value)
{
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_INT32) {
        *value = 0;
        return false;
    }
    dbus_int32_t v = 0;
    dbus_message_iter_get_basic(iter, &v);
    *value = v;
    return true;
}

// On a type mismatch value is left as it was; an empty array clears it.
bool network_protocol::extract(DBusMessageIter* iter, bytes& value)
{
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(iter) != DBUS_TYPE_BYTE)
        return false;
    DBusMessageIter array;
    dbus_message_iter_recurse(iter, &array);
    const unsigned char* elements = nullptr;
    int count = 0;
    dbus_message_iter_get_fixed_array(&array, &elements, &count);
    if (count <= 0 || elements == nullptr)
        value.clear();
    else
        value.assign(elements, elements + count);
    return true;
}

// Appends the words first, then the byte array if args.data is set. The first failed append stops
// it, leaving a partly filled message that the caller unrefs.
bool network_protocol::append_all(DBusMessage* message, const arguments& args, std::error_code& ec)
{
    for (int i = 0; i < args.count; ++i)
        if (!append(message, args.words[i], ec))
            return false;
    return args.data == nullptr || append(message, *args.data, ec);
}

bool network_protocol::call(const arguments& args, bool expect_reply, std::error_code& ec)
{
    if (!connected()) {
        ec = network_error::disconnected;
        return false;
    }
    if (!check_parameters()) {
        ec = network_error::invalid_argument;
        return false;
    }
    DBusMessage* call =
        dbus_message_new_method_call(m_destination.c_str(), m_path.c_str(), m_interface.c_str(), m_member.c_str());
    if (call == nullptr) {
        ec = no_memory();
        return false;
    }
    if (!append_all(call, args, ec)) {
        dbus_message_unref(call);
        return false;
    }
    // A one-way call is flushed at once so it leaves before call returns; nothing will wait on it.
    if (!expect_reply) {
        dbus_message_set_no_reply(call, TRUE);
        const bool sent = dbus_connection_send(m_connection, call, nullptr);
        if (sent)
            dbus_connection_flush(m_connection);
        dbus_message_unref(call);
        if (!sent)
            ec = no_memory();
        return sent;
    }
    DBusPendingCall* pending = nullptr;
    if (!dbus_connection_send_with_reply(m_connection, call, &pending, m_timeout)) {
        dbus_message_unref(call);
        ec = no_memory();
        return false;
    }
    // libdbus accepts the send but gives no pending call when the connection is already closed,
    // hence disconnected rather than out of memory.
    if (pending == nullptr) {
        dbus_message_unref(call);
        ec = network_error::disconnected;
        return false;
    }
    dbus_connection_flush(m_connection);
    dbus_message_unref(call);
    // Blocks until the reply arrives or m_timeout runs out; -1 lets libdbus use its default
    // time-out.
    dbus_pending_call_block(pending);
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    dbus_pending_call_unref(pending);
    if (reply == nullptr) {
        // Clearing the current message keeps receive from reading an earlier reply after a failed
        // call.
        take_reply(nullptr);
        ec = network_error::not_received;
        return false;
    }
    // An error reply, including the one libdbus makes when the time-out passes, becomes
    // not_processed and is not kept.
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
        dbus_message_unref(reply);
        take_reply(nullptr);
        ec = network_error::not_processed;
        return false;
    }
    take_reply(reply);
    return true;
}

bool network_protocol::answer(const arguments& args, std::error_code& ec)
{
    if (!connected()) {
        ec = network_error::disconnected;
        return false;
    }
    // A call has one answer: a second one, whatever the handler meant by
    // it, is refused and nothing more is sent.
    if (m_message == nullptr || m_answered) {
        ec = network_error::invalid_argument;
        return false;
    }
    // The sender asked for no reply (a one-way close): whatever the handler
    // meant to say is not sent, so such a call never gets an answer.
    if (dbus_message_get_no_reply(m_message))
        return true;
    DBusMessage* reply = dbus_message_new_method_return(m_message);
    if (reply == nullptr) {
        ec = no_memory();
        return false;
    }
    if (!append_all(reply, args, ec)) {
        dbus_message_unref(reply);
        return false;
    }
    const bool sent = dbus_connection_send(m_connection, reply, nullptr);
    if (sent)
        dbus_connection_flush(m_connection);
    dbus_message_unref(reply);
    if (!sent) {
        ec = no_memory();
        return false;
    }
    // Set only after a successful send, so a failed answer leaves the call open for the
    // dispatcher's or deferred_call's fallback.
    m_answered = true;
    return true;
}

bool network_protocol::request(const bytes& data, std::error_code& ec)
{
    // arguments holds up to three words, the count of them to append and an optional byte array;
    // here that is no words, only data.
    return call({{}, 0, &data}, true, ec);
}

bool network_protocol::request(std::uint32_t header, std::uint32_t phase, std::error_code& ec)
{
    // The third word slot is filled with 0, but the count of 2 keeps it out of the message.
    return call({{header, phase, 0}, 2, nullptr}, true, ec);
}

bool network_protocol::request(std::uint32_t header, std::uint32_t phase, const bytes& data, std::error_code& ec)
{
    return call({{header, phase, 0}, 2, &data}, true, ec);
}

bool network_protocol::request(std::uint32_t header, std::uint32_t phase, std::uint32_t status, std::error_code& ec)
{
    return call({{header, phase, status}, 3, nullptr}, true, ec);
}

bool network_protocol::request(std::uint32_t header, std::uint32_t phase, std::uint32_t status, const bytes& data,
                               std::error_code& ec)
{
    return call({{header, phase, status}, 3, &data}, true, ec);
}

bool network_protocol::send(const bytes& data, std::error_code& ec)
{
    return call({{}, 0, &data}, false, ec);
}

bool network_protocol::send(std::uint32_t header, std::uint32_t phase, std::error_code& ec)
{
    return call({{header, phase, 0}, 2, nullptr}, false, ec);
}

bool network_protocol::send(std::uint32_t header, std::uint32_t phase, const bytes& data, std::error_code& ec)
{
    return call({{header, phase, 0}, 2, &data}, false, ec);
}

bool network_protocol::send(std::uint32_t header, std::uint32_t phase, std::uint32_t status, std::error_code& ec)
{
    return call({{header, phase, status}, 3, nullptr}, false, ec);
}

bool network_protocol::response(const bytes& data, std::error_code& ec)
{
    return answer({{}, 0, &data}, ec);
}

bool network_protocol::response(std::uint32_t header, std::uint32_t phase, std::error_code& ec)
{
    return answer({{header, phase, 0}, 2, nullptr}, ec);
}

bool network_protocol::response(std::uint32_t header, std::uint32_t phase, const bytes& data, std::error_code& ec)
{
    return answer({{header, phase, 0}, 2, &data}, ec);
}

bool network_protocol::response(std::uint32_t header, std::uint32_t phase, std::uint32_t status, std::error_code& ec)
{
    return answer({{header, phase, status}, 3, nullptr}, ec);
}

bool network_protocol::response(std::uint32_t header, std::uint32_t phase, std::uint32_t status, const bytes& data,
                                std::error_code& ec)
{
    return answer({{header, phase, status}, 3, &data}, ec);
}

bool network_protocol::emit_signal(std::error_code& ec)
{
    if (!connected()) {
        ec = network_error::disconnected;
        return false;
    }
    // The signal carries no arguments, only path, interface and member.
    return broadcast(m_connection, m_path, m_interface, m_member, ec);
}

// Static so the server can emit on its own connection; names are validated first because libdbus
// would abort on malformed ones.
bool network_protocol::broadcast(DBusConnection* connection, const std::string& path, const std::string& interface,
                                 const std::string& member, std::error_code& ec)
{
    if (!bus_checks::valid_member(path, interface, member)) {
        ec = network_error::invalid_argument;
        return false;
    }
    DBusMessage* signal = dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str());
    if (signal == nullptr) {
        ec = no_memory();
        return false;
    }
    const bool sent = dbus_connection_send(connection, signal, nullptr);
    if (sent)
        dbus_connection_flush(connection);
    dbus_message_unref(signal);
    if (!sent)
        ec = no_memory();
    return sent;
}

bytes network_protocol::receive()
{
    std::error_code ignored;
    return receive(ignored);
}

// Reads only the first argument, as a byte array. A message whose first argument is a UINT32 gives
// an empty result with ec untouched; ec is set only when there is no message or it has no
// arguments.
bytes network_protocol::receive(std::error_code& ec)
{
    DBusMessageIter iter;
    if (m_message == nullptr || !dbus_message_iter_init(m_message, &iter)) {
        ec = network_error::invalid_argument;
        return {};
    }
    bytes out;
    extract(&iter, out);
    return out;
}

std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bytes> network_protocol::receive_total()
{
    std::error_code ignored;
    return receive_total(ignored);
}

std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bytes> network_protocol::receive_total(std::error_code& ec)
{
    std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bytes> out{0, 0, 0, {}};
    DBusMessageIter iter;
    if (m_message == nullptr || !dbus_message_iter_init(m_message, &iter)) {
        ec = network_error::invalid_argument;
        return out;
    }
    // Each word position takes a UINT32 when one stands there and reads 0
    // otherwise, without moving on; then one byte array, if present.
    std::uint32_t* words[] = {&std::get<0>(out), &std::get<1>(out), &std::get<2>(out)};
    bool more = true;
    // For (UINT32 7, UINT32 2, bytes) the words read 7, 2, 0: the third position sees the array,
    // reads 0 and leaves the iterator on it for the array read. For (UINT32 7) alone, next returns
    // false after the first word, the rest read 0 and no array is read.
    for (auto* word : words) {
        if (more && extract(&iter, word))
            more = dbus_message_iter_next(&iter);
        else
            *word = 0;
    }
    if (more)
        extract(&iter, std::get<3>(out));
    return out;
}

// Each getter returns an empty string when no message is held or the message lacks that field.
std::string network_protocol::get_sender_id() const
{
    return m_message != nullptr ? text_or_empty(dbus_message_get_sender(m_message)) : std::string();
}

std::string network_protocol::get_sender_path() const
{
    return m_message != nullptr ? text_or_empty(dbus_message_get_path(m_message)) : std::string();
}

std::string network_protocol::get_sender_interface() const
{
    return m_message != nullptr ? text_or_empty(dbus_message_get_interface(m_message)) : std::string();
}

std::string network_protocol::get_sender_method() const
{
    return m_message != nullptr ? text_or_empty(dbus_message_get_member(m_message)) : std::string();
}

// False for any message that is not a method call, whatever its interface and member.
bool network_protocol::is_received_method(const std::string& interface, const std::string& member) const
{
    return m_message != nullptr && dbus_message_is_method_call(m_message, interface.c_str(), member.c_str());
}
