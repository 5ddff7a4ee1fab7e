#include <getopt.h>

#include <cstdio>

#include "client/printing.h"
#include "nrvmount.h"

namespace nrvmount {

int parse_args(int argc, char* argv[], AppContext& context)
{
    if (argc <= 1)
        return -1;
    const char* program = argv[0];
    const option options[] = {
        {"unmount", no_argument, nullptr, 'u'},
        {"version", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // The parser's own diagnostic names the unknown option; a fresh scan
    // each call, so the parser keeps nothing from an earlier one.
    opterr = 1;
    optind = 0;
    int c = 0;
    while ((c = ::getopt_long(argc, argv, "fuvh", options, nullptr)) != -1) {
        switch (c) {
        case 'u':
            context.unmount = true;
            break;
        case 'f':
            context.force = true;
            break;
        case 'v':
            print_version(program);
            return static_cast<int>(Retcode::success);
        case 'h':
            usage(program);
            return static_cast<int>(Retcode::success);
        default:
            // A mistyped option must not pass for a mount done: the
            // diagnostic, the usage, and the code of a bad command line.
            std::fflush(stdout);
            usage(program);
            return static_cast<int>(Retcode::invalid_option);
        }
    }
    if (optind < argc) {
        print_error(retcode_to_string(Retcode::invalid_option), argv[optind]);
        usage(program);
        return static_cast<int>(Retcode::invalid_option);
    }
    return -1;
}

Mode mode_of(const AppContext& context)
{
    if (context.force)
        return Mode::force_unmount;
    return context.unmount ? Mode::unmount : Mode::mount;
}

}  // namespace nrvmount
