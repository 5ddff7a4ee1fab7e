#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/printing.h"
#include "foundation/i18n.h"
#include "notification.h"
#include "startup.h"

namespace nrvtray {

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
    const int c = ::getopt_long(argc, argv, "vh", options, nullptr);
    switch (c) {
    case -1:
        break;
    case 'v':
        print_version(program);
        return static_cast<int>(Retcode::success);
    case 'h':
        usage(program);
        return static_cast<int>(Retcode::success);
    default:
        // A mistyped option starts nothing, and must not pass for a tray
        // that ran: the diagnostic, the usage and the code of a bad command
        // line.
        std::fflush(stdout);
        usage(program);
        return static_cast<int>(Retcode::invalid_option);
    }
    if (optind < argc) {
        print_error(retcode_to_string(Retcode::invalid_option), argv[optind]);
        usage(program);
        return static_cast<int>(Retcode::invalid_option);
    }
    return -1;
}

bool is_dumb()
{
    if (const char* term = std::getenv("TERM"))
        return std::strcmp(term, "dumb") == 0;
    const char* level = std::getenv("SHLVL");
    return level != nullptr && std::strcmp(level, "0") == 0;
}

void report_failure(const std::string& text)
{
    if (is_dumb())
        send_notification(foundation::tr("Error: ") + text);
    else
        print_message(text);
}

}  // namespace nrvtray
