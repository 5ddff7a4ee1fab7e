// One run of nrvmount: a plain session with the user's proxy, the session
// type, then the disk request the flags chose. Whatever way the run ends,
// the proxy gets its Stop (unanswered) once the session stands.
#include <cstdio>

#include "client/client_error.h"
#include "client/dbus_client.h"
#include "client/printing.h"
#include "client/program.h"
#include "client/proxy_session.h"
#include "client/session_iface.h"
#include "foundation/cast.h"
#include "foundation/i18n.h"
#include "nrvmount.h"

namespace nrvmount {

namespace {

namespace in = dbus_iface::session;
namespace disk = dbus_iface::session::disk_manage::user;
using foundation::tr;

bool request(DbusClient& client, dbus_iface::iface&& method,
             Retcode (*outcome)(const remote::reply&, const std::error_code&), Retcode& failure)
{
    std::error_code ec;
    const remote::reply answer = remote::call(client.protocol(), std::move(method), ec);
    const Retcode code = outcome(answer, ec);
    if (code == Retcode::success)
        return true;
    report(code, ec);
    failure = code;
    return false;
}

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
    switch (remote::classify(answer, ec)) {
    case remote::verdict::exchange_failed:
        return Retcode::other;
    case remote::verdict::done:
        return cast::to_integer<unsigned>(answer.payload) == session_type::user ? Retcode::success
                                                                                : Retcode::access_denied;
    case remote::verdict::refused:
    case remote::verdict::bare_failure:
    case remote::verdict::other_status:
        break;
    }
    return Retcode::access_denied;
}

Retcode disk_outcome(const remote::reply& answer, const std::error_code& ec)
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

Retcode run(const AppContext& context)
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
    DbusClient& client = session.client();

    Retcode failure = Retcode::other;
    if (!request(client, in::info::get_type(), type_outcome, failure))
        return failure;
    switch (mode_of(context)) {
    case Mode::unmount:
        if (!request(client, disk::unmount(), disk_outcome, failure))
            return failure;
        break;
    case Mode::force_unmount:
        if (!request(client, disk::force_unmount(), disk_outcome, failure))
            return failure;
        break;
    case Mode::mount:
        // No Mount once GetReady is refused.
        if (!request(client, disk::get_ready(), disk_outcome, failure) ||
            !request(client, disk::mount(), disk_outcome, failure))
            return failure;
        break;
    }
    return emit_update_notification(client);
}

}  // namespace nrvmount
