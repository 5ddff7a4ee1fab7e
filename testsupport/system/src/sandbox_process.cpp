/*
 * Wraps one child process held through a pidfd. wait polls the pidfd until the process ends or the
 * timeout passes, then reaps it and keeps its status, so later waits return at once. signal sends
 * through the same descriptor, and out and err read back the whole files the output went to.
 */
#include "testsupport/sandbox_process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#ifndef P_PIDFD
// The waitid id type that takes a pidfd, defined here for headers that lack it.
#define P_PIDFD 3
#endif

namespace nrvtest {

namespace {

std::string whole_file(const std::string& path)
{
    // A process kept with no output files has empty paths, so reading one gives empty text.
    if (path.empty())
        return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

sandbox_process::sandbox_process(pid_t pid, int pidfd, std::string out_path, std::string err_path)
    : m_pid(pid), m_pidfd(pidfd), m_out_path(std::move(out_path)), m_err_path(std::move(err_path))
{}

sandbox_process::~sandbox_process()
{
    ::close(m_pidfd);
}

int sandbox_process::wait(int timeout_ms)
{
    if (m_status != still_running)
        return m_status;
    // The deadline is fixed once, so an interrupted poll retries with only what remains; a
    // deadline already past becomes a zero timeout, so wait(0) checks just once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd ended{m_pidfd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        const int ready = ::poll(&ended, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready > 0)
            break;
        if (ready < 0 && errno == EINTR)
            continue;
        // Timeout, or a poll error other than an interrupt: the status stays unset, so a later
        // wait can try again.
        return still_running;
    }
    // Through the pidfd, so only this very process is reaped.
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info, WEXITED);
    } while (result < 0 && errno == EINTR);
    if (result < 0)
        m_status = status_unknown;
    else if (info.si_code == CLD_EXITED)
        m_status = info.si_status;
    else
        m_status = 128 + info.si_status;
    return m_status;
}

bool sandbox_process::signal(int sig)
{
    if (!running())
        return false;
    // Sending through the pidfd reaches the process it was opened on, even if its pid number has
    // since been reused.
    return ::syscall(SYS_pidfd_send_signal, m_pidfd, sig, nullptr, 0) == 0;
}

std::string sandbox_process::out() const
{
    return whole_file(m_out_path);
}

std::string sandbox_process::err() const
{
    return whole_file(m_err_path);
}

}  // namespace nrvtest
