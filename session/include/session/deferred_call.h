#pragma once
#include <dbus/dbus.h>

#include <functional>
#include <memory>

#include "session/transfer_session.h"

// A call answered after the dispatch that received it, from a later turn
// of the loop: the dispatch ends without an answer and without the bus
// library's error, and the caller waits while other calls are served.
//
// The answer goes through the caller's session as it is then, with the
// call made its current message again for the time of the answer, so the
// session's own ways of answering (its context's response, a close's
// answer) serve unchanged. A caller whose connection has left the bus has
// no session any more: nothing is sent then. A call the answer leaves
// unanswered gets a D-Bus error at once, as a dispatch that answers
// nothing does; one still held when this object goes gets no answer (its
// caller hears of it when the server's connection ends).
//
// The object holds its own reference to the bus connection the call came
// on, so that the connection is there for a late answer whatever became
// of the server meanwhile; a connection no longer connected takes no
// answer.
class deferred_call {
public:
    deferred_call() = default;
    // Keeps the call session is serving now; holds nothing without one.
    explicit deferred_call(transfer_session& session);
    deferred_call(deferred_call&& other) noexcept;
    deferred_call& operator=(deferred_call&& other) noexcept;
    deferred_call(const deferred_call&) = delete;
    deferred_call& operator=(const deferred_call&) = delete;
    ~deferred_call();

    explicit operator bool() const { return m_message != nullptr; }

    // Runs respond on the caller's session with the call as its current
    // message, outside any other dispatch of that session; the call is let
    // go afterwards, whatever happened. True when an answer left; false
    // when nothing was held or the session is gone.
    bool answer(const std::function<void(transfer_session&)>& respond);

    // Lets the call go without an answer.
    void drop();

private:
    transfer_session* m_session = nullptr;
    std::weak_ptr<const void> m_alive;
    DBusMessage* m_message = nullptr;
    DBusConnection* m_connection = nullptr;
};
