#pragma once
// A process held still, every thread of it, while a test looks at what
// waits on it: a server that does not answer, as a busy or hung one would.
#include <sys/types.h>

#include <vector>

namespace nrvtest {

// Holds every thread of a process in a tracer's stop until released by the
// thread that held it. A plain SIGSTOP would not hold: the kernel sends a
// stopped process SIGCONT when its process group is orphaned, which another
// test's processes ending may do. Needs the right to trace the process.
class held_process {
public:
    explicit held_process(pid_t pid);
    ~held_process();
    held_process(const held_process&) = delete;
    held_process& operator=(const held_process&) = delete;

    bool holding() const { return !m_tids.empty(); }
    void release();

private:
    std::vector<pid_t> m_tids;
};

}  // namespace nrvtest
