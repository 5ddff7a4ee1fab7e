#pragma once
// gdb attached to a process of a system sandbox, running a script that
// follows the process's system calls and kills it with SIGKILL at a chosen
// step, as a power cut or an OOM kill would, only at a known point. The
// script prints "armed" once its catchpoints are set, then "killed at
// <step>" or "not reached: <why>"; the scripts build on gdb/syscall_stop.py
// beside this folder, which gdb finds on its Python path.
#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport/sandbox_process.h"
#include "testsupport/system_sandbox.h"

namespace nrvtest {

class gdb_stop {
public:
    // env: what the script reads, "NAME=value" each; within_ms: how long
    // gdb may take to arm, and then to reach the step.
    gdb_stop(system_sandbox& box, pid_t target, const std::vector<std::string>& env, const std::string& script,
             const std::string& step, int within_ms);
    // A stop never reached leaves the process running once gdb is gone.
    ~gdb_stop();

    gdb_stop(const gdb_stop&) = delete;
    gdb_stop& operator=(const gdb_stop&) = delete;

    // The process runs on under gdb's catchpoints.
    bool armed();
    // gdb has killed the process at the step and ended.
    bool killed();

    std::string output() const { return m_gdb->out() + m_gdb->err(); }

private:
    std::string m_step;
    int m_within_ms;
    sandbox_process* m_gdb;
};

}  // namespace nrvtest
