// One run of nrvrmuser after its checks: a plain session with the
// administrator's proxy, the question, then Remove, which the proxy passes
// to the daemon. The question comes after the session is open, so nobody is
// asked about a removal that could not be sent; the Stop goes out on every
// way out once the session stands, a declined question included.
#include "client/printing.h"
#include "client/proxy_session.h"
#include "client/session_iface.h"
#include "client/tool_outcome.h"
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
    return tool_outcome::read(tool_outcome::done_unless_refused(proxy_codes), answer, ec);
}

void report(Retcode code, const std::error_code& ec)
{
    tool_outcome::report(proxy_codes, code, ec);
}

Retcode remove_user(const AppContext& context)
{
    proxy_session session;
    if (const Retcode opened = tool_outcome::open_or_report(session, proxy_codes); opened != Retcode::success)
        return opened;

    if (context.yes == FALSE && !confirm_or_not(question(context.user)))
        return Retcode::success;

    const bytes payload = Container::Profile(context.user, "").serialize();
    const Retcode code =
        tool_outcome::ask(session.protocol(), in::user_manage::admin::remove(), payload, remove_outcome, proxy_codes);
    if (code != Retcode::success)
        return code;
    print_message(tr("Success"));
    return Retcode::success;
}

}  // namespace nrvrmuser
