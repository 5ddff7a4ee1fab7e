/*
 * Entry point of the disk maker: it forbids core dumps, sets the locale, parses the options, then
 * creates the disk and reports. The exit status is the number of the retcode.
 */
#include <cstdio>

#include "client/printing.h"
#include "daemon/locale.h"
#include "foundation/os.h"
#include "nrvmkdisk.h"

namespace {

using namespace nrvmkdisk;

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
    // A result of -1 means go on; any status of 0 or above ends the run here, including 0 after a
    // version print or a declined default.
    if (parsed >= 0)
        return parsed;
    const outcome result = create(context);
    report(result);
    return static_cast<int>(result.code);
}

}  // namespace

int main(int argc, char* argv[])
{
    try {
        return run(argc, argv);
    } catch (...) {
        // Pending standard output is flushed before the error line, so earlier messages come out
        // first.
        std::fflush(stdout);
        print_error(retcode_to_string(retcode::other));
        return static_cast<int>(retcode::other);
    }
}
