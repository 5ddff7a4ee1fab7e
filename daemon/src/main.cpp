#include <cstdio>

#include "daemon.h"
#include "daemon/locale.h"
#include "foundation/os.h"
#include "options.h"
#include "process.h"
#include "run.h"

int main(int argc, char* argv[])
{
    try {
        // The service password and the database key live in this process,
        // and in every child it forks, for its whole life.
        if (!os::forbid_core_dumps()) {
            std::fprintf(stderr, "%s: the process cannot be made undumpable\n", argv[0]);
            return 1;
        }
        setup_locale();
        nrvctld::raise_descriptor_limit();
        nrvctld::parse_args(argc, argv);
        nrvctld::setup_signal_mask();
        nrvctld::setup_misc();
        const int status = nrvctld::daemon();
        // The daemon goes with the process, but before the libraries' own
        // exit handlers: its database still holds objects of the crypto
        // library, which may not be freed once that library has cleaned up.
        daemon_ptr.reset();
        return status;
    } catch (...) {
        return 1;
    }
}
