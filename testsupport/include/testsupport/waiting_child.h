#pragma once
// A forked child that readies itself (takes an identity, enters a directory,
// opens a file) and then waits to be killed: a process that holds a mount
// busy, or that a scan of the machine's processes must find.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace nrvtest {

// Forks a child that runs setup() and then pauses until it is killed; the
// parent goes on once setup() has returned. The child's pid, or -1 when the
// fork or setup() failed. A child forked at all is added to children, for
// the caller to kill and reap.
template <typename Setup>
pid_t start_waiting_child(Setup setup, std::vector<pid_t>& children)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        const char ok = setup() ? 1 : 0;
        if (::write(ready[1], &ok, 1) != 1)
            ::_exit(1);
        ::close(ready[1]);
        while (true)
            ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    const bool started = pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
    if (pid > 0)
        children.push_back(pid);
    return started ? pid : -1;
}

// The children a case started, killed and reaped when it ends, on every
// path out of it.
class child_processes {
public:
    child_processes() = default;
    child_processes(const child_processes&) = delete;
    child_processes& operator=(const child_processes&) = delete;
    ~child_processes() { end_all(); }

    std::vector<pid_t>& pids() { return m_pids; }

    // Kills and reaps them all now.
    void end_all()
    {
        while (!m_pids.empty())
            end(m_pids.back());
    }

    // Kills and reaps one of them now.
    void end(pid_t pid)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::erase(m_pids, pid);
    }

private:
    std::vector<pid_t> m_pids;
};

}  // namespace nrvtest
