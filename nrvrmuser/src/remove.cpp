// One run of nrvrmuser after its checks: a plain session with the
// administrator's proxy, the question, then Remove, which the proxy passes
// to the daemon. The question comes after the session is open, so nobody is
// asked about a removal that could not be sent; the Stop goes out on every
// way out once the session stands, a declined question included.
#include <cstdio>

#include "client/client_error.h"
#include "client/printing.h"
#include "client/proxy_session.h"
#include "client/remote_call.h"
#include "client/session_iface.h"
#include "database/requests.h"
#include "foundation/i18n.h"
#include "nrvinit/console.h"
#include "nrvrmuser.h"

namespace nrvrmuser {

namespace {

namespace in = dbus_iface::session;
using foundation::tr;

}  // namespace

Retcode remove_outcome(const remote::reply& answer, const std::error_code& ec)
{
    switch (remote::classify(answer, ec)) {
    case remote::verdict::exchange_failed:
        return Retcode::other;
    case remote::verdict::refused:
    case remote::verdict::bare_failure:
        return Retcode::service_error;
    case remote::verdict::other_status:
    case remote::verdict::done:
        break;
    }
    return Retcode::success;
}

void report(Retcode code, const std::error_code& ec)
{
    // A refusal without an error record has no message to show.
    const bool with_message = ec && (code == Retcode::other || code == Retcode::service_error);
    if (with_message)
        print_error(retcode_to_string(code), ec.message());
    else
        print_error(retcode_to_string(code));
}

Retcode remove_user(const AppContext& context)
{
    proxy_session session;
    std::error_code ec;
    switch (session.open(ec)) {
    case proxy_session::outcome::open:
        break;
    case proxy_session::outcome::no_proxy:
        report(Retcode::session_not_open, ec);
        return Retcode::session_not_open;
    case proxy_session::outcome::failed:
        report(Retcode::other, ec);
        return Retcode::other;
    }

    if (context.yes == FALSE && !confirm_or_not(question(context.user)))
        return Retcode::success;

    const bytes payload = Container::Profile(context.user, "").serialize();
    const remote::reply answer = remote::call(session.protocol(), in::user_manage::admin::remove(), payload, ec);
    const Retcode code = remove_outcome(answer, ec);
    if (code != Retcode::success) {
        report(code, ec);
        return code;
    }
    print_message(tr("Success"));
    return Retcode::success;
}

}  // namespace nrvrmuser
