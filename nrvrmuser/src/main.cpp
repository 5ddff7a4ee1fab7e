#include <cstdio>

#include "client/printing.h"
#include "daemon/locale.h"
#include "nrvrmuser.h"

int main(int argc, char* argv[])
{
    using namespace nrvrmuser;
    try {
        setup_locale();
        AppContext context;
        const int parsed = parse_args(argc, argv, context);
        if (parsed >= 0)
            return parsed;
        return static_cast<int>(remove_user(context));
    } catch (...) {
        std::fflush(stdout);
        print_error(retcode_to_string(Retcode::other));
        return static_cast<int>(Retcode::other);
    }
}
