// Before anything is shown: is the user's proxy there and secured, and if
// nobody serves it, the opener run without a password. The opener ends
// with 0 only once its proxy serves the session bus, so the tray's own
// session can follow at once.
#include <cstring>
#include <string>
#include <vector>

#include "client/printing.h"
#include "client/program.h"
#include "client/proxy_session.h"
#include "client/remote_call.h"
#include "client/session_iface.h"
#include "foundation/cast.h"
#include "foundation/i18n.h"
#include "foundation/nrvpath.h"
#include "foundation/spawn_error.h"
#include "foundation/spawner.h"
#include "notification.h"
#include "startup.h"

namespace nrvtray {

namespace {

using foundation::tr;
namespace in = dbus_iface::session;

// Builds the report of an opener ended by a signal; sigabbrev_np gives the abbreviation without
// its "SIG" prefix (15 gives "TERM", so "SIGTERM"), and a number it has no name for is printed as
// the number itself.
std::string signal_text(int signal)
{
    const char* name = sigabbrev_np(signal);
    std::string out = tr("nrvopen was ended by signal ");
    out += name != nullptr ? std::string("SIG") + name : std::to_string(signal);
    return out;
}

}  // namespace

namespace app_misc {

// False with the code clear when the call worked but the status is not success or the type is
// another one; the caller then tells access_denied from other by the code alone.
bool is_user_session(DbusClient& client, std::error_code& ec)
{
    const remote::reply answer = remote::call(client.protocol(), in::info::get_type(), ec);
    return !ec && answer.status.code() == reply_status_code::success &&
           cast::to_integer<unsigned>(answer.payload) == session_type::user;
}

// Any status but true_value gives false without a code, so "not secured" and "not asked" look
// alike to the caller unless ec is set.
bool is_secure_session(DbusClient& client, std::error_code& ec)
{
    const remote::reply answer = remote::call(client.protocol(), in::service::get_secure(), ec);
    return !ec && answer.status.code() == reply_status_code::true_value;
}

}  // namespace app_misc

// Each outcome maps to one status: no proxy clears the code (none, the opener runs), a failed open
// keeps it (undetermined), and an open session goes on to the type and secure checks.
session_status check_session_status(std::error_code& ec)
{
    proxy_session session;
    switch (session.open(ec)) {
    case proxy_session::outcome::open:
        break;
    case proxy_session::outcome::no_proxy:
        ec.clear();
        return session_status::none;
    case proxy_session::outcome::failed:
        return session_status::undetermined;
    }
    // The session's Stop goes out, unanswered, when `session` goes.
    if (!app_misc::is_user_session(session.client(), ec))
        return ec ? session_status::undetermined : session_status::not_user;
    // A user's session without the password falls to undetermined with the code clear; start then
    // prints only the text of Retcode::other.
    return app_misc::is_secure_session(session.client(), ec) ? session_status::secured : session_status::undetermined;
}

// The environment entry goes first and pass_env adds the inherited one after it.
bool spawn(const char* path, spawn_result& result, std::error_code& ec)
{
    const std::string spawned = environment::build("SPAWNED_FROM_PROCESS", "YES");
    Spawner spawner(path);
    spawner.envp({spawned.c_str()}).pass_env();
    GError* error = nullptr;
    if (!spawner.spawn_sync(&error)) {
        ec = std::error_code(spawn_errno(error), std::system_category());
        if (error != nullptr)
            g_error_free(error);
        return false;
    }
    const auto [how, value] = spawner.get_exit_status();
    // Only a normal exit returns true, whatever its status; a signal, stop or continue returns
    // false with the code clear, so start reads value as a signal number.
    switch (how) {
    case Spawner::SignalType::exited:
        result = {spawn_result::end::exited, value};
        return true;
    case Spawner::SignalType::signaled:
        result = {spawn_result::end::signaled, value};
        return false;
    case Spawner::SignalType::stopped:
    case Spawner::SignalType::continued:
        result = {spawn_result::end::unknown, value};
        return false;
    case Spawner::SignalType::other:
        break;
    }
    result = {spawn_result::end::unknown, value};
    // An end the spawner cannot classify is the one failure with a generic code set.
    ec = std::error_code(-1, std::generic_category());
    return false;
}

int start(int argc, char* argv[])
{
    // A non-negative result (version, help or a bad option) is the exit status; -1 goes on to the
    // session check.
    const int parsed = parse_args(argc, argv);
    if (parsed >= 0)
        return parsed;

    std::error_code ec;
    switch (check_session_status(ec)) {
    case session_status::secured:
        return run_application(true);
    case session_status::not_user:
        report_failure(retcode_to_string(Retcode::access_denied));
        return static_cast<int>(Retcode::access_denied);
    case session_status::undetermined:
        // Without an error (the session is open but holds no password, as
        // while another tray waits for it) the code's text alone says it.
        if (!is_dumb() && ec)
            print_error(retcode_to_string(Retcode::other), ec.message());
        else
            report_failure(ec ? ec.message() : retcode_to_string(Retcode::other));
        return static_cast<int>(Retcode::other);
    case session_status::none:
        break;
    }

    spawn_result opener;
    if (!spawn(nrvpath::bin::nrvopen, opener, ec)) {
        // The code's message when spawning failed; otherwise the opener ended without exiting and
        // value holds its signal.
        const std::string why = ec ? ec.message() : signal_text(opener.value);
        if (is_dumb())
            report_failure(why);
        else
            print_error(retcode_to_string(Retcode::spawn_failure), why);
        return static_cast<int>(Retcode::spawn_failure);
    }
    if (opener.value != 0) {
        // An exit status of 3, for example, reads "Unable to open a session [nrvopen return code:
        // 3]" and then the registration hint on the next line.
        std::string text = tr("Unable to open a session [nrvopen return code");
        text += ": " + std::to_string(opener.value) + "]\n";
        text += tr("The user may not be registered");
        report_failure(text);
        return static_cast<int>(Retcode::other);
    }
    // The opener has just made the session, so false skips the vacancy query in
    // setup_tray_session.
    return run_application(false);
}

}  // namespace nrvtray
