#pragma once
#include <dbus/dbus.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/store_manager.h"
#include "session/bytes.h"
#include "session/dbus_server.h"
#include "session/deferred_call.h"
#include "session/iface.h"
#include "session/transfer_session.h"

// A server's request handlers as a table. A row names its method, the guard
// that decides whether the caller may ask it, and the worker that computes
// the answer; the row's handler does the rest the same way for every method:
// it tests the guard, hands the worker the request, and sends the worker's
// reply envelope (or the error envelope of its code) once through the
// caller's context. A handler is then as thin as what it decides.
//
// What a call gets, in order:
//   1. the guard refuses: the error envelope of its code; the worker never
//      runs;
//   2. the worker sets an error code: the error envelope of that code;
//   3. the worker throws: the error envelope of "DBus server" 4106, and the
//      server goes on serving;
//   4. the worker gives an envelope: that envelope, as it is (short or full
//      form, the worker's choice);
//   5. the worker gives nothing and no error: 4106 as in 3; an empty
//      envelope would read as success at the caller;
//   6. the worker declines (`call::decline`): no answer from the row, and the
//      bus library answers the call with its error for an unhandled call;
//   7. the worker takes the call for later (`call::take_for_later`) and gives
//      nothing: no answer now; the `later` it holds sends the envelope or
//      the error envelope of 2 or 4 when the worker knows it, as the row
//      would have (the warning logged the same way), and then the
//      follow-ups. A worker that throws after taking it is answered as in
//      3, now, and its `later` sends nothing.
// A row with a warning logs it, with the error's message, before every
// error envelope of cases 1 to 3 and 5. A call that was answered already (a
// worker that answered by itself) is not answered again. A session without
// a context cannot be answered: the guard and the worker still run (a stop
// still happens), and the call is left to the bus library.
namespace route {

class later;

// One call as its worker sees it.
class call {
public:
    call(transfer_session& session, nrvl::StoreManager& store) : m_session(session), m_store(store) {}
    ~call();
    call(const call&) = delete;
    call& operator=(const call&) = delete;

    transfer_session& session() const { return m_session; }
    nrvl::StoreManager& store() const { return m_store; }

    // The request's payload, read through the session's context when first
    // asked for and kept for the rest of the call; each later ask gives the
    // same bytes and the same error. A worker asks at the point its checks
    // allow, so a request it refuses first is never read. Without a context
    // it is empty with "transfer" 0x20007.
    const bytes& payload(std::error_code& ec);

    // Wipes the kept payload now, for a worker done with a secret it
    // carried (a disk key); later asks give no bytes and the read's error.
    void forget_payload();

    // Runs once the answer has left (or could not leave), in the order
    // given: a stop that must follow its own reply. Dropped when the call is
    // declined or the guard or the worker throws.
    void then(std::function<void()> action);

    // The row sends nothing: the bus library answers with its error for an
    // unhandled call at once. For a handler that cannot run at all, such as
    // one whose named object is missing from the store.
    void decline() { m_declined = true; }

    // Takes the call for an answer after this dispatch (case 7 above); the
    // worker then returns nothing and no error. Once per call.
    later take_for_later();

private:
    friend class row;
    friend class later;
    struct pending;

    transfer_session& m_session;
    nrvl::StoreManager& m_store;
    std::optional<bytes> m_payload;
    std::error_code m_read_error;
    std::vector<std::function<void()>> m_then;
    bool m_declined = false;
    const char* m_warning = nullptr;
    std::shared_ptr<pending> m_later;
};

// The answer of a call taken for later. Copies share the one answer: the
// first answer sends it, the others do nothing.
class later {
public:
    // What the worker would have returned: the envelope, or with ec set the
    // error envelope of ec. True when an answer left.
    bool answer(bytes envelope, const std::error_code& ec);

private:
    friend class call;
    explicit later(std::shared_ptr<call::pending> state) : m_state(std::move(state)) {}

    std::shared_ptr<call::pending> m_state;
};

// An empty code lets the call through; any other refuses it with that code.
using guard = std::function<std::error_code(transfer_session&)>;
// The reply envelope to send (reply_builder's bytes), or an error code set
// in the second argument, whose error envelope is sent instead.
using worker = std::function<bytes(call&, std::error_code&)>;
// A handler that reads and answers by itself, as the handshake steps do in
// their own words; the row only registers it.
using step = DbusServer::handler_type;

class row {
public:
    // A method answered with reply envelopes. `warning` is a literal such
    // as "Unable to mount the disk"; null for none.
    row(dbus_iface::iface&& descriptor, guard check, worker work, const char* warning = nullptr);
    // A method whose handler answers by itself.
    row(dbus_iface::iface&& descriptor, step own);

    const std::string& path() const { return m_path; }
    const std::string& interface() const { return m_interface; }
    const std::string& member() const { return m_member; }

    // Serves one call as the list above says.
    DBusHandlerResult serve(transfer_session& session, nrvl::StoreManager& store) const;
    // The same, as the handler DbusServer::register_handler takes.
    DbusServer::handler_type handler() const;
    // Registers this row's handler under its method.
    bool add_to(DbusServer& server, std::error_code& ec) const;
    // Registers `wrapped` under this row's method instead: the row's
    // handler inside glue of a program's own, such as the log lines and the
    // named-object check that come before any guard.
    bool add_to(DbusServer& server, DbusServer::handler_type wrapped, std::error_code& ec) const;

private:
    std::string m_path;
    std::string m_interface;
    std::string m_member;
    guard m_check;
    worker m_work;
    step m_own;
    const char* m_warning = nullptr;
};

// Registers the rows in their order; the first refusal ends it with its
// code ("DBus server" 4096, 4099, 4100), the rows before it staying
// registered.
bool add(DbusServer& server, std::span<const row> rows, std::error_code& ec);

}  // namespace route
