#include <cstdio>

#include "client/printing.h"
#include "client/program.h"
#include "daemon/locale.h"
#include "foundation/os.h"
#include "nrvface.h"

int main(int argc, char* argv[])
{
    try {
        // The passwords of the containers it makes for the web panel, and
        // their keys, pass through its memory for the administrator's whole
        // session.
        if (os::forbid_core_dumps()) {
            setup_locale();
            return nrvface::run(argc, argv);
        }
    } catch (...) {
    }
    std::fflush(stdout);
    if (!is_spawned())
        print_error(nrvface::retcode_to_string(nrvface::retcode::other));
    return static_cast<int>(nrvface::retcode::other);
}
