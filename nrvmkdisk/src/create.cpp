#include <cstdio>

#include "client/network_timeout.h"
#include "client/printing.h"
#include "client/proxy_session.h"
#include "client/remote_call.h"
#include "client/session_iface.h"
#include "client/timer.h"
#include "database/requests.h"
#include "foundation/i18n.h"
#include "foundation/nrvpath.h"
#include "nrvmkdisk.h"

namespace nrvmkdisk {

namespace {

namespace proxy_iface = dbus_iface::session;
using foundation::tr;

// Making and formatting a large image takes long on a slow disk.
constexpr int create_timeout_ms = network_timeout::timeout_cast<60 * 1000>(30);

outcome recorded(retcode code, const std::error_code& ec = {})
{
    return outcome{code, ec, false};
}

}  // namespace

void report(const outcome& result)
{
    if (result.reported || result.code == retcode::success)
        return;
    if (result.code == retcode::other && result.ec)
        print_error(retcode_to_string(result.code), result.ec.message());
    else
        print_error(retcode_to_string(result.code));
}

outcome create(const AppContext& context)
{
    std::error_code ec;
    const retcode path = check_disk_path(nrvpath::vd_image_dir, context.name, ec);
    if (path != retcode::success)
        return recorded(path, ec);

    // The spinner turns from before the connection until the answer; it
    // stops before any line is printed, so its last step is not left in
    // the middle of one.
    Timer spinner(500, spin_update);
    const auto spun = [&spinner](outcome result) {
        spinner.stop();
        return result;
    };

    proxy_session session;
    switch (session.open(ec)) {
    case proxy_session::outcome::open:
        break;
    case proxy_session::outcome::no_proxy:
        return spun(recorded(retcode::session_not_open));
    case proxy_session::outcome::failed:
        return spun(recorded(retcode::other, ec));
    }
    // Start is answered at once; the wait is for Create alone.
    session.protocol().network().set_timeout(create_timeout_ms);

    const Container::Disk disk(context.user, std::string(nrvpath::vd_image_dir) + "/" + context.name, context.fs,
                               context.size);
    const remote::reply answer =
        remote::call(session.protocol(), proxy_iface::disk_manage::admin::create(), disk.serialize(), ec);
    spinner.stop();
    switch (remote::classify(answer, ec)) {
    case remote::verdict::refused:
        print_error(retcode_to_string(retcode::service_error), ec.message());
        return outcome{retcode::service_error, ec, true};
    case remote::verdict::exchange_failed:
        return recorded(retcode::other, ec);
    case remote::verdict::bare_failure:
    case remote::verdict::other_status:
        // A bare failure without an error record (the proxy lost its own
        // session with the daemon) made no disk.
        return recorded(retcode::other);
    case remote::verdict::done:
        break;
    }
    print_message(tr("Success"));
    return outcome{retcode::success, {}, true};
}

}  // namespace nrvmkdisk
