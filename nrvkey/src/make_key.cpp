#include <glib.h>
#include <sys/stat.h>

#include <cerrno>

#include "client/key_helper.h"
#include "client/printing.h"
#include "client/program.h"
#include "client/proxy_session.h"
#include "client/remote_call.h"
#include "client/session_iface.h"
#include "client/tio.h"
#include "client/tool_outcome.h"
#include "foundation/cast.h"
#include "foundation/fio.h"
#include "foundation/i18n.h"
#include "foundation/secret.h"
#include "nrvinit/console.h"
#include "nrvkey.h"

namespace nrvkey {

namespace {

using foundation::tr;
namespace in = dbus_iface::session;

// "\"<path>\": <system text>", as the option check words its refusals.
std::string about(const std::string& path, const std::error_code& ec)
{
    return "\"" + path + "\": " + ec.message();
}

retcode fail(retcode code, const std::string& message)
{
    print_error(retcode_to_string(code), message);
    return code;
}

retcode fail(retcode code)
{
    print_error(retcode_to_string(code));
    return code;
}

// The path the container goes to; success with the path settled, another
// code to end the run.
retcode settle_path(AppContext& context)
{
    if (context.path.empty()) {
        gchar* cwd = g_get_current_dir();
        context.path = std::string(cwd) + "/container";
        g_free(cwd);
        if (!confirm_or_not(tr("The path to the container is not specified.\nPath will be set by default: ") +
                            context.path))
            return retcode::other;
        // Asked before the passwords: a container already there is never
        // replaced, and nobody types a password for nothing.
        struct stat st {};
        if (::lstat(context.path.c_str(), &st) == 0)
            return fail(retcode::system_error, about(context.path, std::make_error_code(std::errc::file_exists)));
    } else if (context.path_is_directory != 0) {
        context.path = container_in(context.path);
    }
    return retcode::success;
}

retcode admin_only(const remote::reply& answer, const std::error_code& ec)
{
    const retcode code =
        tool_outcome::read(tool_outcome::payload_judged(proxy_codes, retcode::access_denied), answer, ec);
    if (code != retcode::success)
        return code;
    const bool admin =
        answer.payload.size() == sizeof(unsigned) && cast::to_integer<unsigned>(answer.payload) == session_type::admin;
    return admin ? retcode::success : retcode::access_denied;
}

// The key must come with the answer: an empty one is the service's fault.
retcode public_key_outcome(const remote::reply& answer, const std::error_code& ec)
{
    const retcode code =
        tool_outcome::read(tool_outcome::payload_judged(proxy_codes, retcode::service_error), answer, ec);
    return code == retcode::success && answer.payload.empty() ? retcode::service_error : code;
}

}  // namespace

retcode make_key(AppContext& context)
{
    const retcode where = settle_path(context);
    if (where == retcode::other)
        return retcode::success;  // the default path was declined
    if (where != retcode::success)
        return where;

    if (!context.password_given)
        context.password = tio::wgetpassconfirm(tr("Enter password: "), tr("Confirm password: "));
    if (context.password.empty())
        return fail(retcode::password_mismatch);

    proxy_session session;
    if (const retcode opened = tool_outcome::open_or_report(session, proxy_codes); opened != retcode::success)
        return opened;

    // Only an administrator's session may see the daemon's public key
    // asked for on its behalf.
    retcode code = tool_outcome::ask(session.protocol(), in::info::get_type(), admin_only, proxy_codes);
    if (code != retcode::success)
        return code;
    std::error_code ec;
    const remote::reply answer = remote::call(session.protocol(), in::service::get_public_key(), ec);
    code = tool_outcome::reported(proxy_codes, public_key_outcome(answer, ec), ec);
    if (code != retcode::success)
        return code;

    std::vector<unsigned char> container = key_helper::make_container(context.password, answer.payload, ec);
    foundation::wipe(context.password);
    if (container.empty())
        return fail(retcode::crypto_error, ec.message());
    if (!fio::write_exclusive(context.path, container, fio::secret_mode, ec))
        return fail(retcode::system_error, about(context.path, ec));
    print_message(tr("Success"));
    print_message(tr("Container saved to: ") + context.path);
    return retcode::success;
}

}  // namespace nrvkey
