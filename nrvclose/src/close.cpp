// One run of nrvclose: a plain session with the user's proxy and its
// control Close, which ends the user's whole session. The proxy then goes
// by itself, so this client sends no Stop. The desktop hears
// "TerminateSession" only once the proxy has accepted: a tray told of an
// end that did not happen would quit and close the session itself.
#include <cstdio>

#include "client/client_error.h"
#include "client/printing.h"
#include "client/proxy_session.h"
#include "client/session_iface.h"
#include "foundation/i18n.h"
#include "nrvclose.h"

namespace nrvclose {

namespace {

namespace in = dbus_iface::session;
using foundation::tr;

}  // namespace

retcode close_outcome(const remote::reply& answer, const std::error_code& ec)
{
    switch (remote::classify(answer, ec)) {
    case remote::verdict::exchange_failed:
        return retcode::other;
    case remote::verdict::refused:
    case remote::verdict::bare_failure:
        return retcode::service_error;
    case remote::verdict::other_status:
    case remote::verdict::done:
        break;
    }
    return retcode::success;
}

void report(retcode code, const std::error_code& ec)
{
    // A refusal without an error record has no message to show.
    const bool with_message = ec && (code == retcode::other || code == retcode::service_error);
    if (with_message)
        print_error(retcode_to_string(code), ec.message());
    else
        print_error(retcode_to_string(code));
}

retcode close_session()
{
    proxy_session session;
    // The proxy ends on Close; a Stop would only reach a proxy on its way
    // out.
    session.skip_stop();
    std::error_code ec;
    switch (session.open(ec)) {
    case proxy_session::outcome::open:
        break;
    case proxy_session::outcome::no_proxy:
        report(retcode::session_not_open, ec);
        return retcode::session_not_open;
    case proxy_session::outcome::failed:
        report(retcode::other, ec);
        return retcode::other;
    }

    const remote::reply answer = remote::call(session.protocol(), in::control::close(), ec);
    const retcode code = close_outcome(answer, ec);
    if (code != retcode::success) {
        report(code, ec);
        return code;
    }
    std::error_code ignored;
    if (auto* context = session.protocol().context(); context != nullptr)
        context->emit_signal(dbus_iface::signal::terminate_session(), ignored);
    print_message(tr("Success"));
    return retcode::success;
}

}  // namespace nrvclose
