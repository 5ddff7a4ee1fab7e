#include <cstdio>

#include "client/printing.h"
#include "client/program.h"
#include "daemon/locale.h"
#include "foundation/config_manager.h"
#include "foundation/nrvpath.h"
#include "foundation/os.h"
#include "nrvopen.h"

namespace {

using namespace nrvopen;

int run(int argc, char* argv[])
{
    // The process holds the user's password for the whole session: no core
    // file, and no other process of the user may read its memory. The leak
    // checker of a sanitizer build inspects the process through ptrace at
    // exit, which a non-dumpable process of an ordinary user refuses it.
#if !defined(__SANITIZE_ADDRESS__)
    if (!os::forbid_core_dumps()) {
        print_error(retcode_to_string(retcode::other));
        return static_cast<int>(retcode::other);
    }
#endif
    setup_locale();
    AppContext app;
    app.spawned = is_spawned();
    const int parsed = parse_options(argc, argv, app);
    if (parsed >= 0)
        return parsed;

    config_manager config(nrvpath::config_file);
    std::error_code ec;
    if (!config.read_all(ec)) {
        if (!app.spawned)
            print_error(retcode_to_string(retcode::other));
        return static_cast<int>(retcode::other);
    }
    ConfigContext values;
    std::string key;
    std::error_code check;
    if (!check_config(config, app.web, values, key, check)) {
        if (!app.spawned)
            std::fprintf(stderr, "%s\n", config_error_line(key, check).c_str());
        return static_cast<int>(retcode::invalid_configuration);
    }

    const retcode code = open(app, values, ec);
    if (!app.spawned && !app.detached && code != retcode::success)
        std::fprintf(stderr, "%s\n", exit_report(code, ec).c_str());
    return static_cast<int>(code);
}

}  // namespace

int main(int argc, char* argv[])
{
    try {
        return run(argc, argv);
    } catch (...) {
        std::fflush(stdout);
        if (!is_spawned())
            print_error(retcode_to_string(retcode::other));
        return static_cast<int>(retcode::other);
    }
}
