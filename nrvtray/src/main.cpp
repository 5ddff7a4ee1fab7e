#include <cstdio>

#include "client/printing.h"
#include "daemon/locale.h"
#include "startup.h"

int main(int argc, char* argv[])
{
    using namespace nrvtray;
    try {
        setup_locale();
        return start(argc, argv);
    } catch (...) {
        std::fflush(stdout);
        print_error(retcode_to_string(Retcode::other));
        return static_cast<int>(Retcode::other);
    }
}
