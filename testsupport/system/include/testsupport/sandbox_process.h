#pragma once

#include <sys/types.h>

#include <string>

namespace nrvtest {

// A process of a system sandbox: one it started, or one it adopted (a
// daemon that detached itself). The sandbox owns it and ends it at teardown;
// the test holds a reference, valid while the sandbox lives.
//
// The process is held by a pidfd from the moment it is known, so a signal
// or a wait never reaches another process that reuses its pid.
class sandbox_process {
public:
    // Exit status for a process that ended by a signal: 128 + the signal.
    // A wait that ran out of time gives still_running; a process that ended
    // without this one being able to reap it (not its child) gives
    // status_unknown.
    static constexpr int still_running = -1;
    static constexpr int status_unknown = -2;

    sandbox_process(pid_t pid, int pidfd, std::string out_path, std::string err_path);
    ~sandbox_process();
    sandbox_process(const sandbox_process&) = delete;
    sandbox_process& operator=(const sandbox_process&) = delete;

    pid_t pid() const { return m_pid; }

    // Waits until the process has ended and returns its exit status, or
    // still_running once timeout_ms have passed.
    int wait(int timeout_ms = 30000);
    // The exit status if it has ended, without waiting.
    int status() { return wait(0); }
    bool running() { return wait(0) == still_running; }
    // Sends sig unless the process has ended; false when it had.
    bool signal(int sig);

    // What it wrote to standard output and standard error so far (empty for
    // an adopted process, whose descriptors are its own business).
    std::string out() const;
    std::string err() const;

    // The pidfd, for a poll beside other descriptors: readable once the
    // process has ended.
    int pidfd() const { return m_pidfd; }

private:
    pid_t m_pid;
    int m_pidfd;
    int m_status = still_running;
    std::string m_out_path;
    std::string m_err_path;
};

}  // namespace nrvtest
