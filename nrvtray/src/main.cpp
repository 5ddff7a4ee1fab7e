#include <cstdio>

#include "client/printing.h"
#include "daemon/locale.h"
#include "foundation/os.h"
#include "startup.h"

int main(int argc, char* argv[])
{
    using namespace nrvtray;
    try {
        // The user's password passes through its password window and its
        // widgets' buffers, for the whole desktop session.
        if (os::forbid_core_dumps()) {
            setup_locale();
            return start(argc, argv);
        }
    } catch (...) {
    }
    std::fflush(stdout);
    print_error(retcode_to_string(Retcode::other));
    return static_cast<int>(Retcode::other);
}
