#pragma once

#include <cstdio>
#include <functional>

// The command line of nrvctld: "-d" detaches, "-h" and "--help" print the
// help. Options take effect in the order given, while they are read.
namespace nrvctld {

enum class option_outcome {
    run,      // go on and start the daemon
    help,     // the help was printed: exit 0
    failure,  // an option error, then the help: exit 1
};

// Writes the six lines of the help.
void usage(std::FILE* out);

// Reads the options of argv, running `detach` for each "-d" as it comes;
// the help goes to out, the "Unknown option" line to err (getopt_long
// prints its own diagnostics to the process's standard error).
option_outcome parse_options(int argc, char* argv[], const std::function<void()>& detach, std::FILE* out,
                             std::FILE* err);

// parse_options on the process's streams with demonize as the detach
// step; returns only when the daemon is to start, holding the pid file's
// lock (taken before a detach), else exits 0 or 1: 1 too, with its
// reason, when the lock cannot be taken.
void parse_args(int argc, char* argv[]);

}  // namespace nrvctld
