/*
 * Forbids core dumps before anything else, since the process will hold its secure session's keys,
 * then sets the locale and parses the command line; only when parsing returns -1 does it go on to
 * close the session.
 */
#include <cstdio>

#include "client/printing.h"
#include "daemon/locale.h"
#include "foundation/os.h"
#include "nrvclose.h"

int main(int argc, char* argv[])
{
    using namespace nrvclose;
    try {
        // It holds the keys of its secure session with the proxy.
        if (!os::forbid_core_dumps()) {
            print_error(retcode_to_string(retcode::other));
            return static_cast<int>(retcode::other);
        }
        setup_locale();
        const int parsed = parse_args(argc, argv);
        if (parsed >= 0)
            return parsed;
        return static_cast<int>(close_session());
    } catch (...) {
        // Flushes whatever is already buffered on standard output so that it appears before the
        // error text.
        std::fflush(stdout);
        print_error(retcode_to_string(retcode::other));
        return static_cast<int>(retcode::other);
    }
}
