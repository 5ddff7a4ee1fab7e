/*
 * Runs the workstation initialiser. It first refuses core dumps, then sets the locale and parses
 * the options. It then reads the service base directory from the config file and derives the
 * service and database file paths from it. Finally it dispatches to init, status or deinit. Every
 * stage yields a retcode that becomes the process exit status, and main turns any escaping
 * exception into code 255.
 */
#include <cstdio>

#include "client/printing.h"
#include "daemon/locale.h"
#include "daemon/service_paths.h"
#include "foundation/config_manager.h"
#include "foundation/i18n.h"
#include "foundation/nrvconfig.h"
#include "foundation/nrvpath.h"
#include "foundation/os.h"
#include "nrvinit.h"

namespace {

using namespace nrvinit;

int run(int argc, char* argv[])
{
    // The service password and keys, the administrator's password: held
    // while it asks for the administrator, and through every step after.
    if (!os::forbid_core_dumps()) {
        print_error(retcode_to_string(retcode::other));
        return static_cast<int>(retcode::other);
    }
    setup_locale();
    AppContext context;
    const int parsed = parse_options(argc, argv, context);
    // parse_options returns -1 to go on; any other value is the final status, e.g. 0 after
    // --version or 1 for a bad option.
    if (parsed >= 0)
        return parsed;

    const config_manager config(nrvpath::config_file);
    std::error_code ec;
    context.base_directory = config.read(nrvconfig::service_path, ec);
    // An empty directory ends the run. A missing config file gives code 25; any other case gives
    // code 21 with the error_code's message.
    if (context.base_directory.empty()) {
        if (ec == std::errc::no_such_file_or_directory) {
            nrvinit::print_message(foundation::tr("Config file not found"));
            return static_cast<int>(retcode::config_not_found);
        }
        print_error(retcode_to_string(retcode::system_error), ec.message());
        return static_cast<int>(retcode::system_error);
    }
    context.service_file = name::service::make_service_path(context.base_directory);
    context.database_file = name::service::make_database_path(context.base_directory);

    switch (context.operation) {
    case mode::init:
        return static_cast<int>(daemon_init(context, seed_input{}));
    case mode::status:
        return static_cast<int>(get_status(context));
    case mode::deinit:
        return static_cast<int>(daemon_deinit(context));
    // mode::none falls out of the switch and ends with code 3.
    case mode::none:
        break;
    }
    return static_cast<int>(retcode::operation_not_defined);
}

}  // namespace

int main(int argc, char* argv[])
{
    try {
        return run(argc, argv);
    } catch (...) {
        // Flushes stdout first, so messages printed before the exception come out ahead of the
        // error line.
        std::fflush(stdout);
        print_error(retcode_to_string(retcode::other));
        return static_cast<int>(retcode::other);
    }
}
