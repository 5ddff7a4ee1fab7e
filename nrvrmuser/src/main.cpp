/*
 * Entry point of nrvrmuser: it refuses core dumps before anything else, sets the locale, lets
 * parse_args settle the options, the name and the account check, then runs remove_user. Any
 * exception ends the run with Retcode::other (255), after standard output is flushed.
 */
#include <cstdio>

#include "client/printing.h"
#include "daemon/locale.h"
#include "foundation/os.h"
#include "nrvrmuser.h"

int main(int argc, char* argv[])
{
    using namespace nrvrmuser;
    try {
        // It holds the keys of its secure session with the proxy.
        if (!os::forbid_core_dumps()) {
            print_error(retcode_to_string(Retcode::other));
            return static_cast<int>(Retcode::other);
        }
        setup_locale();
        AppContext context;
        const int parsed = parse_args(argc, argv, context);
        // parse_args returns -1 to go on, or else a non-negative exit status such as 1 for a bad
        // option or 0 after --version.
        if (parsed >= 0)
            return parsed;
        return static_cast<int>(remove_user(context));
    } catch (...) {
        std::fflush(stdout);
        print_error(retcode_to_string(Retcode::other));
        return static_cast<int>(Retcode::other);
    }
}
