/*
 * Runs nrvstatus: it stops if core dumps can't be forbidden, parses the options, opens the proxy
 * session and then shows either the web connector's state or the caller's status, with the retcode
 * as exit status.
 */
#include <cstdio>

#include "client/printing.h"
#include "client/proxy_session.h"
#include "client/tool_outcome.h"
#include "daemon/locale.h"
#include "foundation/os.h"
#include "nrvstatus.h"

namespace {

using namespace nrvstatus;

int run(int argc, char* argv[])
{
    // It holds the keys of its secure session with the proxy.
    if (!os::forbid_core_dumps()) {
        print_error(retcode_to_string(retcode::other));
        return static_cast<int>(retcode::other);
    }
    setup_locale();
    AppContext context;
    const int parsed = parse_args(argc, argv, context);
    // Zero or a positive code means the options ended the run, by the version or an option error.
    if (parsed >= 0)
        return parsed;

    proxy_session session;
    if (const retcode opened = tool_outcome::open_or_report(session, proxy_codes); opened != retcode::success)
        return static_cast<int>(opened);
    const retcode code = context.check_web ? get_connector_info(session.protocol()) : show_status(session.protocol());
    std::fflush(stdout);
    return static_cast<int>(code);
}

}  // namespace

int main(int argc, char* argv[])
{
    // Any exception escaping run ends as `other`, with standard output flushed before the error
    // line.
    try {
        return run(argc, argv);
    } catch (...) {
        std::fflush(stdout);
        print_error(retcode_to_string(retcode::other));
        return static_cast<int>(retcode::other);
    }
}
