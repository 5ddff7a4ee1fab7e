/*
 * Holds every thread of a process stopped: each task listed under /proc is seized and interrupted,
 * and stays stopped until release() or the destructor detaches it.
 */
#include "testsupport/held_process.h"

#include <sys/ptrace.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

namespace nrvtest {

held_process::held_process(pid_t pid)
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const pid_t tid = std::stoi(task.path().filename().string());
        // A task that cannot be seized is skipped, so it keeps running and is never detached.
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
            continue;
        m_tids.push_back(tid);
        int status = 0;
        if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0)
            ::waitpid(tid, &status, __WALL);
    }
}

held_process::~held_process()
{
    release();
}

void held_process::release()
{
    for (const pid_t tid : m_tids)
        ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    m_tids.clear();
}

}  // namespace nrvtest
