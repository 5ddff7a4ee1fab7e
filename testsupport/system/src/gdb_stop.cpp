/*
 * Runs gdb attached to a process, inside the sandbox, with a Python script, and lets the test
 * follow the script's progress on gdb's standard output. The constructor starts it, armed waits
 * for "armed", killed waits for gdb to end and looks for the step's line, and the destructor ends
 * and reaps it.
 */
#include "testsupport/gdb_stop.h"

#include <signal.h>
#include <unistd.h>

#ifndef NRV_GDB_SCRIPTS_DIR
#error "NRV_GDB_SCRIPTS_DIR must name the folder of syscall_stop.py"
#endif

namespace nrvtest {
namespace {

// No symbols are needed, nor anything from the network: catchpoints and
// registers do.
std::vector<std::string> command(pid_t target, const std::vector<std::string>& env, const std::string& script)
{
    // env takes the given words as gdb's environment before running it; the -iex options act
    // before the attach, and the last one takes the Python line below.
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    for (const char* word : {"/usr/bin/gdb", "-nx", "-batch", "-iex", "set auto-load off", "-iex",
                             "set debuginfod enabled off", "-iex", "set auto-solib-add off", "-iex"})
        argv.emplace_back(word);
    // The scripts import from the source tree, which they leave as it is.
    argv.push_back("python import sys; sys.dont_write_bytecode = True; sys.path.insert(0, \"" NRV_GDB_SCRIPTS_DIR
                   "\")");
    argv.insert(argv.end(), {"-p", std::to_string(target), "-x", script});
    return argv;
}

}  // namespace

gdb_stop::gdb_stop(system_sandbox& box, pid_t target, const std::vector<std::string>& env, const std::string& script,
                   const std::string& step, int within_ms)
    : m_step(step), m_within_ms(within_ms), m_gdb(&box.start(command(target, env, script)))
{}

gdb_stop::~gdb_stop()
{
    if (m_gdb->running())
        m_gdb->signal(SIGKILL);
    // Waited for in every case, so the ended gdb is reaped before the object goes.
    m_gdb->wait();
}

bool gdb_stop::armed()
{
    // Checks every 100 ms for at most within_ms, and gives up early once gdb has ended without
    // printing the word.
    for (int waited = 0; waited < m_within_ms; waited += 100) {
        if (m_gdb->out().find("armed") != std::string::npos)
            return true;
        if (!m_gdb->running())
            return false;
        ::usleep(100000);
    }
    return false;
}

bool gdb_stop::killed()
{
    m_gdb->wait(m_within_ms);
    // The line break is part of the match, so step "open" does not match "killed at open2".
    return m_gdb->out().find("killed at " + m_step + "\n") != std::string::npos;
}

}  // namespace nrvtest
