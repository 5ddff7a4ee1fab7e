#include <getopt.h>

#include <cstdio>

#include "client/printing.h"
#include "nrvclose.h"

namespace nrvclose {

int parse_args(int argc, char* argv[])
{
    if (argc <= 1)
        return -1;
    const char* program = argv[0];
    const option options[] = {
        {"version", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // The parser's own diagnostic names the unknown option; a fresh scan
    // each call, so the parser keeps nothing from an earlier one.
    opterr = 1;
    optind = 0;
    int c = 0;
    while ((c = ::getopt_long(argc, argv, "vh", options, nullptr)) != -1) {
        switch (c) {
        case 'v':
            print_version(program);
            return static_cast<int>(retcode::success);
        case 'h':
            usage(program);
            return static_cast<int>(retcode::success);
        default:
            // A mistyped option must not close the session, nor pass for
            // success.
            std::fflush(stdout);
            usage(program);
            return static_cast<int>(retcode::invalid_option);
        }
    }
    if (optind < argc) {
        print_error(retcode_to_string(retcode::invalid_option), argv[optind]);
        usage(program);
        return static_cast<int>(retcode::invalid_option);
    }
    return -1;
}

}  // namespace nrvclose
