// One run of nrvmount: a plain session with the user's proxy, the session
// type, then the disk request the flags chose. Whatever way the run ends,
// the proxy gets its Stop (unanswered) once the session stands.
#include <cstdio>

#include "client/dbus_client.h"
#include "client/printing.h"
#include "client/program.h"
#include "client/proxy_session.h"
#include "client/session_iface.h"
#include "client/tool_outcome.h"
#include "foundation/cast.h"
#include "foundation/i18n.h"
#include "nrvmount.h"

namespace nrvmount {

namespace {

namespace in = dbus_iface::session;
namespace disk = dbus_iface::session::disk_manage::user;
using foundation::tr;

// Only a user's session goes on: any answer but a success is a refusal.
constexpr tool_outcome::verdicts<Retcode> type_verdicts{Retcode::other, Retcode::access_denied, Retcode::access_denied,
                                                        Retcode::access_denied, Retcode::success};

Retcode emit_update_notification(DbusClient& client)
{
    std::error_code ec;
    auto* context = client.protocol().context();
    if (context != nullptr && !context->emit_signal(dbus_iface::signal::update(), ec))
        std::printf("%s %s\n", ec.message().c_str(), ec.category().name());
    print_message(tr("Success"));
    return Retcode::success;
}

}  // namespace

Retcode type_outcome(const remote::reply& answer, const std::error_code& ec)
{
    const Retcode code = tool_outcome::read(type_verdicts, answer, ec);
    if (code != Retcode::success)
        return code;
    return cast::to_integer<unsigned>(answer.payload) == session_type::user ? Retcode::success : Retcode::access_denied;
}

Retcode disk_outcome(const remote::reply& answer, const std::error_code& ec)
{
    return tool_outcome::read(tool_outcome::done_unless_refused(proxy_codes), answer, ec);
}

void report(Retcode code, const std::error_code& ec)
{
    tool_outcome::report(proxy_codes, code, ec);
}

Retcode run(const AppContext& context)
{
    proxy_session session;
    if (const Retcode opened = tool_outcome::open_or_report(session, proxy_codes); opened != Retcode::success)
        return opened;
    transfer_client& protocol = session.protocol();

    Retcode code = tool_outcome::ask(protocol, in::info::get_type(), type_outcome, proxy_codes);
    if (code != Retcode::success)
        return code;
    switch (mode_of(context)) {
    case Mode::unmount:
        code = tool_outcome::ask(protocol, disk::unmount(), disk_outcome, proxy_codes);
        break;
    case Mode::force_unmount:
        code = tool_outcome::ask(protocol, disk::force_unmount(), disk_outcome, proxy_codes);
        break;
    case Mode::mount:
        // No Mount once GetReady is refused.
        code = tool_outcome::ask(protocol, disk::get_ready(), disk_outcome, proxy_codes);
        if (code == Retcode::success)
            code = tool_outcome::ask(protocol, disk::mount(), disk_outcome, proxy_codes);
        break;
    }
    if (code != Retcode::success)
        return code;
    return emit_update_notification(session.client());
}

}  // namespace nrvmount
