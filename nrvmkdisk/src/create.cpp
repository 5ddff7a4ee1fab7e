#include <cstdio>

#include "client/network_timeout.h"
#include "client/printing.h"
#include "client/proxy_session.h"
#include "client/remote_call.h"
#include "client/session_iface.h"
#include "client/timer.h"
#include "client/tool_outcome.h"
#include "database/requests.h"
#include "foundation/i18n.h"
#include "foundation/nrvpath.h"
#include "nrvmkdisk.h"

namespace nrvmkdisk {

namespace {

namespace proxy_iface = dbus_iface::session;
using foundation::tr;

// Making and formatting a large image takes long on a slow disk. Start
// waits as long: a proxy serves one request at a time, and one busy with
// another administrator's Create answers this Start only after it.
constexpr int create_timeout_ms = network_timeout::timeout_cast<60 * 1000>(30);

}  // namespace

void report(const outcome& result)
{
    if (result.code != retcode::success)
        tool_outcome::report(proxy_codes, result.code, result.ec);
}

outcome create(const AppContext& context)
{
    std::error_code ec;
    const retcode path = check_disk_path(nrvpath::vd_image_dir, context.name, ec);
    if (path != retcode::success)
        return outcome{path, ec};

    // The spinner turns from before the connection until the answer; it
    // stops before any line is printed, so its last step is not left in
    // the middle of one.
    Timer spinner(500, spin_update);
    proxy_session session(create_timeout_ms);
    retcode code = tool_outcome::open(session, proxy_codes, ec);
    if (code == retcode::success) {
        const Container::Disk disk(context.user, std::string(nrvpath::vd_image_dir) + "/" + context.name, context.fs,
                                   context.size);
        const remote::reply answer =
            remote::call(session.protocol(), proxy_iface::disk_manage::admin::create(), disk.serialize(), ec);
        // A bare failure without an error record (the proxy lost its own
        // session with the daemon) made no disk.
        code = tool_outcome::read(tool_outcome::done_only(proxy_codes), answer, ec);
    }
    spinner.stop();
    if (code != retcode::success)
        return outcome{code, ec};
    print_message(tr("Success"));
    return outcome{};
}

}  // namespace nrvmkdisk
