#include "session/deferred_call.h"

#include <utility>

deferred_call::deferred_call(transfer_session& session)
    : m_session(&session), m_alive(session.lifetime()), m_message(session.protocol().network().keep_call())
{}

deferred_call::deferred_call(deferred_call&& other) noexcept
    : m_session(std::exchange(other.m_session, nullptr)),
      m_alive(std::move(other.m_alive)),
      m_message(std::exchange(other.m_message, nullptr))
{}

deferred_call& deferred_call::operator=(deferred_call&& other) noexcept
{
    if (this != &other) {
        drop();
        m_session = std::exchange(other.m_session, nullptr);
        m_alive = std::move(other.m_alive);
        m_message = std::exchange(other.m_message, nullptr);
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
    m_session = nullptr;
    m_alive.reset();
}

bool deferred_call::answer(const std::function<void(transfer_session&)>& respond)
{
    if (m_message == nullptr)
        return false;
    const auto alive = m_alive.lock();
    if (!alive) {
        drop();
        return false;
    }
    network_protocol& net = m_session->protocol().network();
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
            answered = dbus_connection_send(net.connection(), error, nullptr);
            dbus_message_unref(error);
        }
    }
    net.set_message(nullptr);
    drop();
    return answered;
}
