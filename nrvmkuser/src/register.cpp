#include "client/printing.h"
#include "client/proxy_session.h"
#include "client/session_iface.h"
#include "database/requests.h"
#include "foundation/i18n.h"
#include "foundation/os.h"
#include "nrvmkuser.h"

namespace nrvmkuser {

namespace {

using foundation::tr;

}  // namespace

retcode add_outcome(const remote::reply& answer, const std::error_code& ec)
{
    switch (remote::classify(answer, ec)) {
    case remote::verdict::refused:
        print_error(retcode_to_string(retcode::service_error), ec.message());
        return retcode::service_error;
    case remote::verdict::exchange_failed:
        print_error(retcode_to_string(retcode::other), ec.message());
        return retcode::other;
    case remote::verdict::bare_failure:
    case remote::verdict::other_status:
        // A bare failure carries no message, but it is no registration.
        print_error(retcode_to_string(retcode::other));
        return retcode::other;
    case remote::verdict::done:
        break;
    }
    print_message(tr("Success"));
    return retcode::success;
}

retcode register_user(const AppContext& context)
{
    // A user's registration is another person's act: an administrator
    // never registers their own account.
    if (context.user == os::getuser()) {
        print_error(retcode_to_string(retcode::own_name));
        return retcode::own_name;
    }

    proxy_session session;
    std::error_code ec;
    switch (session.open(ec)) {
    case proxy_session::outcome::open:
        break;
    case proxy_session::outcome::no_proxy:
        print_error(retcode_to_string(retcode::session_not_open));
        return retcode::session_not_open;
    case proxy_session::outcome::failed:
        print_error(retcode_to_string(retcode::other), ec.message());
        return retcode::other;
    }
    const remote::reply answer = remote::call(session.protocol(), dbus_iface::session::user_manage::admin::add(),
                                              Container::Profile(context.user, context.path).serialize(), ec);
    return add_outcome(answer, ec);
}

}  // namespace nrvmkuser
