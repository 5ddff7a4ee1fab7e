#include <cstdio>

#include "client/printing.h"
#include "daemon/locale.h"
#include "nrvclose.h"

int main(int argc, char* argv[])
{
    using namespace nrvclose;
    try {
        setup_locale();
        const int parsed = parse_args(argc, argv);
        if (parsed >= 0)
            return parsed;
        return static_cast<int>(close_session());
    } catch (...) {
        std::fflush(stdout);
        print_error(retcode_to_string(retcode::other));
        return static_cast<int>(retcode::other);
    }
}
