// One run of nrvclose: a plain session with the user's proxy and its
// control Close, which ends the user's whole session. The proxy then goes
// by itself, so this client sends no Stop. The desktop hears
// "TerminateSession" only once the proxy has accepted: a tray told of an
// end that did not happen would quit and close the session itself.
#include "client/printing.h"
#include "client/proxy_session.h"
#include "client/session_iface.h"
#include "client/tool_outcome.h"
#include "foundation/i18n.h"
#include "nrvclose.h"

namespace nrvclose {

namespace {

namespace in = dbus_iface::session;
using foundation::tr;

}  // namespace

retcode close_outcome(const remote::reply& answer, const std::error_code& ec)
{
    return tool_outcome::read(tool_outcome::done_unless_refused(proxy_codes), answer, ec);
}

void report(retcode code, const std::error_code& ec)
{
    tool_outcome::report(proxy_codes, code, ec);
}

retcode close_session()
{
    proxy_session session;
    // The proxy ends on Close; a Stop would only reach a proxy on its way
    // out.
    session.skip_stop();
    if (const retcode opened = tool_outcome::open_or_report(session, proxy_codes); opened != retcode::success)
        return opened;

    const retcode code = tool_outcome::ask(session.protocol(), in::control::close(), close_outcome, proxy_codes);
    if (code != retcode::success)
        return code;
    std::error_code ignored;
    if (auto* context = session.protocol().context(); context != nullptr)
        context->emit_signal(dbus_iface::signal::terminate_session(), ignored);
    print_message(tr("Success"));
    return retcode::success;
}

}  // namespace nrvclose
