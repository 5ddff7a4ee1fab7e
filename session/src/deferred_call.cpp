/*
 * Holds on to a method call past its dispatch so the session can answer it later. The constructor
 * takes its own message reference through keep_call, which also marks the call kept so the
 * dispatcher does not treat it as unanswered. It also takes a connection reference and a weak
 * handle on the session's lifetime. answer replays the call into the session, runs the responder,
 * and sends a generic failure if a reply is still owed. Every path then releases both references.
 */
#include "session/deferred_call.h"

#include <utility>

deferred_call::deferred_call(transfer_session& session)
    : m_session(&session), m_alive(session.lifetime()), m_message(session.protocol().network().keep_call())
{
    // Without a kept message no connection reference is taken, and answer later returns false at
    // once.
    if (m_message != nullptr && session.protocol().network().connection() != nullptr)
        m_connection = dbus_connection_ref(session.protocol().network().connection());
}

deferred_call::deferred_call(deferred_call&& other) noexcept
    : m_session(std::exchange(other.m_session, nullptr)),
      m_alive(std::move(other.m_alive)),
      m_message(std::exchange(other.m_message, nullptr)),
      m_connection(std::exchange(other.m_connection, nullptr))
{}

deferred_call& deferred_call::operator=(deferred_call&& other) noexcept
{
    if (this != &other) {
        drop();
        m_session = std::exchange(other.m_session, nullptr);
        m_alive = std::move(other.m_alive);
        m_message = std::exchange(other.m_message, nullptr);
        m_connection = std::exchange(other.m_connection, nullptr);
    }
    return *this;
}

deferred_call::~deferred_call()
{
    drop();
}

void deferred_call::drop()
{
    if (m_message != nullptr)
        dbus_message_unref(m_message);
    m_message = nullptr;
    if (m_connection != nullptr)
        dbus_connection_unref(m_connection);
    m_connection = nullptr;
    m_session = nullptr;
    m_alive.reset();
}

bool deferred_call::answer(const std::function<void(transfer_session&)>& respond)
{
    if (m_message == nullptr)
        return false;
    const auto alive = m_alive.lock();
    // The session pointer is used only while the weak lifetime can still be locked; once the
    // session is gone nothing is sent.
    if (!alive) {
        drop();
        return false;
    }
    network_protocol& net = m_session->protocol().network();
    // The session's connection is the one held here: a server that let go
    // of it leaves it to this reference, and one no longer connected takes
    // nothing.
    if (m_connection == nullptr || net.connection() != m_connection ||
        !dbus_connection_get_is_connected(m_connection)) {
        drop();
        return false;
    }
    net.set_message(m_message);
    try {
        respond(*m_session);
    } catch (...) {
        // Answered below as a call left unanswered.
    }
    bool answered = net.answered();
    if (!answered && net.reply_expected() && net.connected()) {
        DBusMessage* error = dbus_message_new_error(m_message, DBUS_ERROR_FAILED, "The call was not answered");
        if (error != nullptr) {
            answered = dbus_connection_send(m_connection, error, nullptr);
            dbus_message_unref(error);
        }
    }
    net.set_message(nullptr);
    drop();
    return answered;
}
