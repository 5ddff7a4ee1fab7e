#include <cstdio>

#include "client/printing.h"
#include "daemon/locale.h"
#include "foundation/os.h"
#include "nrvkey.h"

namespace {

using namespace nrvkey;

int run(int argc, char* argv[])
{
    // The password, held from its first entry through the confirmation
    // and the making of the container, and the new key.
    if (!os::forbid_core_dumps()) {
        print_error(retcode_to_string(retcode::other));
        return static_cast<int>(retcode::other);
    }
    setup_locale();
    AppContext context;
    const int parsed = parse_options(argc, argv, context);
    if (parsed >= 0)
        return parsed;
    return static_cast<int>(make_key(context));
}

}  // namespace

int main(int argc, char* argv[])
{
    try {
        return run(argc, argv);
    } catch (...) {
        std::fflush(stdout);
        print_error(retcode_to_string(retcode::other));
        return static_cast<int>(retcode::other);
    }
}
