#include "session/route.h"

#include <exception>
#include <utility>

#include "foundation/logger.h"
#include "foundation/secret.h"
#include "session/reply.h"
#include "session/server_error.h"
#include "session/transfer_error.h"

namespace route {

namespace {

// The descriptor of a row, rebuilt from the texts the row kept.
class named_method final : public dbus_iface::iface {
public:
    named_method(const std::string& path, const std::string& interface, const std::string& member)
        : m_path(path), m_interface(interface), m_member(member)
    {}
    std::string path() const override { return m_path; }
    std::string interface() const override { return m_interface; }
    std::string method() const override { return m_member; }

private:
    const std::string& m_path;
    const std::string& m_interface;
    const std::string& m_member;
};

void log_failure(const char* what)
{
    nrvl::Logger::critical("Request handler failed: %s", what);
}

// The envelope of a worker's outcome: its own, or the error envelope of ec
// with the row's warning logged first.
bytes outcome_envelope(bytes envelope, const std::error_code& ec, const char* warning)
{
    if (!ec)
        return envelope;
    if (warning != nullptr)
        nrvl::Logger::warning("%s: %s", warning, ec.message());
    foundation::wipe(envelope);
    return reply_builder(ec).obtain();
}

// Sends the envelope through the session's context unless the call was
// answered already; true once the call is answered. A call that wants no
// reply counts as answered once the context accepted the envelope.
bool send_envelope(transfer_session& session, bytes& envelope)
{
    bool answered = session.protocol().network().answered();
    if (!answered) {
        if (auto* context = session.protocol().context(); context != nullptr) {
            std::error_code unsent;
            answered = context->response(envelope, unsent);
        }
    }
    foundation::wipe(envelope);
    return answered;
}

void run_all(std::vector<std::function<void()>>& actions)
{
    for (auto& action : actions) {
        try {
            action();
        } catch (const std::exception& e) {
            log_failure(e.what());
        } catch (...) {
            log_failure("unknown exception");
        }
    }
}

}  // namespace

struct call::pending {
    deferred_call kept;
    const char* warning = nullptr;
    std::vector<std::function<void()>> then;
};

call::~call()
{
    // A request may carry a disk key.
    if (m_payload)
        foundation::wipe(*m_payload);
}

const bytes& call::payload(std::error_code& ec)
{
    if (!m_payload) {
        m_payload.emplace();
        if (auto* context = m_session.protocol().context(); context != nullptr)
            *m_payload = context->receive(m_read_error);
        else
            m_read_error = transfer_error::not_established;
    }
    if (m_read_error)
        ec = m_read_error;
    return *m_payload;
}

void call::forget_payload()
{
    if (m_payload)
        foundation::wipe(*m_payload);
}

void call::then(std::function<void()> action)
{
    if (action)
        m_then.push_back(std::move(action));
}

later call::take_for_later()
{
    if (!m_later) {
        m_later = std::make_shared<pending>();
        m_later->kept = deferred_call(m_session);
        m_later->warning = m_warning;
    }
    return later(m_later);
}

bool later::answer(bytes envelope, const std::error_code& ec)
{
    if (!m_state || !m_state->kept) {
        foundation::wipe(envelope);
        return false;
    }
    bytes out = outcome_envelope(std::move(envelope), ec, m_state->warning);
    const bool answered = m_state->kept.answer([&out](transfer_session& session) { send_envelope(session, out); });
    foundation::wipe(out);
    auto then = std::move(m_state->then);
    run_all(then);
    return answered;
}

row::row(dbus_iface::iface&& descriptor, guard check, worker work, const char* warning)
    : m_path(descriptor.path()),
      m_interface(descriptor.interface()),
      m_member(descriptor.method()),
      m_check(std::move(check)),
      m_work(std::move(work)),
      m_warning(warning)
{}

row::row(dbus_iface::iface&& descriptor, step own)
    : m_path(descriptor.path()),
      m_interface(descriptor.interface()),
      m_member(descriptor.method()),
      m_own(std::move(own))
{}

DBusHandlerResult row::serve(transfer_session& session, nrvl::StoreManager& store) const
{
    if (m_own)
        return m_own(session, store);

    call in(session, store);
    in.m_warning = m_warning;
    std::error_code ec;
    bytes envelope;
    try {
        if (m_check)
            ec = m_check(session);
        if (!ec && m_work)
            envelope = m_work(in, ec);
        if (!ec && envelope.empty() && !in.m_declined && !in.m_later && !session.protocol().network().answered()) {
            log_failure("no answer");
            ec = server_error::internal_error;
        }
    } catch (const std::exception& e) {
        log_failure(e.what());
        ec = server_error::internal_error;
        in.m_then.clear();
        in.m_declined = false;
    } catch (...) {
        log_failure("unknown exception");
        ec = server_error::internal_error;
        in.m_then.clear();
        in.m_declined = false;
    }
    if (in.m_declined) {
        foundation::wipe(envelope);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // Taken for later and given nothing: the answer and the follow-ups
    // belong to the worker's `later`. With an error (a throw, say) the call
    // is answered now and the `later` sends nothing.
    if (in.m_later) {
        if (!ec && envelope.empty()) {
            in.m_later->then = std::move(in.m_then);
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        in.m_later->kept.drop();
        session.protocol().network().unkeep_call();
    }

    bytes out = outcome_envelope(std::move(envelope), ec, m_warning);
    // A send that fails leaves the call unanswered; the server binding then
    // lets the bus library answer it.
    const bool answered = send_envelope(session, out);
    run_all(in.m_then);
    return answered ? DBUS_HANDLER_RESULT_HANDLED : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DbusServer::handler_type row::handler() const
{
    return [self = *this](transfer_session& session, nrvl::StoreManager& store) { return self.serve(session, store); };
}

bool row::add_to(DbusServer& server, std::error_code& ec) const
{
    return add_to(server, handler(), ec);
}

bool row::add_to(DbusServer& server, DbusServer::handler_type wrapped, std::error_code& ec) const
{
    return server.register_handler(named_method(m_path, m_interface, m_member), std::move(wrapped), ec);
}

bool add(DbusServer& server, std::span<const row> rows, std::error_code& ec)
{
    for (const auto& r : rows) {
        if (!r.add_to(server, ec))
            return false;
    }
    return true;
}

}  // namespace route
