#include "options.h"

#include <getopt.h>

#include <cstdlib>

#include "foundation/i18n.h"
#include "process.h"

namespace nrvctld {

using foundation::tr;

void usage(std::FILE* out)
{
    std::fprintf(out, "%s:\n", tr("Options"));
    std::fprintf(out, "\t-d            %s\n", tr("Become daemon"));
    std::fprintf(out, "\t-h,  --help   %s\n", tr("Print this message"));
    std::fputs(tr("Return codes: \n"), out);
    std::fprintf(out, "0 - %s\n", tr("Success"));
    std::fprintf(out, "1 - %s\n", tr("Failure"));
}

option_outcome parse_options(int argc, char* argv[], const std::function<void()>& detach, std::FILE* out,
                             std::FILE* err)
{
    if (argc <= 1)
        return option_outcome::run;
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // 0 rather than 1: glibc then starts a fresh scan, so the function can
    // be called more than once in a process.
    optind = 0;
    int option;
    while ((option = getopt_long(argc, argv, "dh", long_options, nullptr)) != -1) {
        switch (option) {
        case 'd':
            if (detach)
                detach();
            break;
        case 'h':
            usage(out);
            return option_outcome::help;
        case '?':
            std::fflush(out);
            usage(out);
            return option_outcome::failure;
        default:
            break;
        }
    }
    if (optind < argc) {
        std::fprintf(err, "%s: %s \"%s\"\n", argv[0], tr("Unknown option"), argv[optind]);
        usage(out);
        return option_outcome::failure;
    }
    return option_outcome::run;
}

void parse_args(int argc, char* argv[])
{
    // The lock comes before the detach, so that a refusal reaches the
    // caller's terminal with status 1; the detached process keeps it.
    const auto lock = [argv] {
        std::error_code ec;
        if (!lock_pid_file(ec)) {
            report_pid_lock(argv[0], ec);
            std::exit(1);
        }
    };
    switch (parse_options(
        argc, argv,
        [&lock] {
            lock();
            demonize();
        },
        stdout, stderr)) {
    case option_outcome::run:
        lock();
        return;
    case option_outcome::help:
        std::exit(0);
    case option_outcome::failure:
        std::exit(1);
    }
}

}  // namespace nrvctld
