#include "client/printing.h"
#include "client/proxy_session.h"
#include "client/session_iface.h"
#include "client/tool_outcome.h"
#include "database/requests.h"
#include "foundation/i18n.h"
#include "foundation/os.h"
#include "nrvmkuser.h"

namespace nrvmkuser {

retcode add_outcome(const remote::reply& answer, const std::error_code& ec)
{
    // A bare failure carries no message, but it is no registration.
    const retcode code = tool_outcome::read(tool_outcome::done_only(proxy_codes), answer, ec);
    if (tool_outcome::reported(proxy_codes, code, ec) == retcode::success)
        print_message(foundation::tr("Success"));
    return code;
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
    if (const retcode opened = tool_outcome::open_or_report(session, proxy_codes); opened != retcode::success)
        return opened;
    std::error_code ec;
    const remote::reply answer = remote::call(session.protocol(), dbus_iface::session::user_manage::admin::add(),
                                              Container::Profile(context.user, context.path).serialize(), ec);
    return add_outcome(answer, ec);
}

}  // namespace nrvmkuser
