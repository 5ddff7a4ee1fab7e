#include "process_ending.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "foundation/logger.h"

namespace sys {

namespace {

using namespace std::chrono_literals;

// The rounds after the first SIGKILL's.
constexpr auto killing_bound = 1000ms;
// The whole, from its start: only thousands of the owner's own processes
// make the first two scans take that long.
constexpr auto ending_bound = 10000ms;
// A process whose files give the scanner nothing for this long.
constexpr auto answer_bound = 500ms;
// For the killed to let go of the disk before the next scan.
constexpr auto exit_bound = 200ms;

// A pidfd turns readable once its process has ended.
bool ended(const owned_fd& process)
{
    pollfd gone{process.get(), POLLIN, 0};
    return ::poll(&gone, 1, 0) == 1;
}

// The real user id the daemon takes while it signals: one that no account
// has. A signal is allowed when the sender's real or effective id is the
// target's real or saved one; with the owner's id as the effective one
// alone, the kernel allows exactly the processes she could signal herself,
// while the daemon's own real id stays none of hers, so that no process of
// hers may signal (stop, kill) the daemon in that moment.
constexpr uid_t no_account_uid = static_cast<uid_t>(-2);

// Sends sig through the pidfd with the owner's effective user id on this
// thread alone (the raw call: the C library's would change every
// thread's), the saved one root's for the way back; the kernel's own check
// then decides, at the moment of the signal, as it would for her. The
// change of ids clears the process's dumpable flag and this thread's parent
// death signal: both are put back.
bool signal_as(uid_t owner, const owned_fd& process, int sig)
{
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    if (::getresuid(&real, &effective, &saved) != 0)
        return false;
    const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    int death_signal = 0;
    ::prctl(PR_GET_PDEATHSIG, &death_signal, 0, 0, 0);
    if (::syscall(SYS_setresuid, no_account_uid, owner, effective) != 0)
        return false;
    const bool sent = ::syscall(SYS_pidfd_send_signal, process.get(), sig, nullptr, 0) == 0;
    if (::syscall(SYS_setresuid, real, effective, saved) != 0) {
        // The saved id always allows the way back; a daemon left with the
        // owner's ids must not serve another request.
        nrvl::Logger::critical("%s", "Unable to take back the daemon's user ids");
        std::abort();
    }
    if (dumpable >= 0)
        ::prctl(PR_SET_DUMPABLE, dumpable, 0, 0, 0);
    if (death_signal != 0)
        ::prctl(PR_SET_PDEATHSIG, death_signal, 0, 0, 0);
    return sent;
}

}  // namespace

process_ending::process_ending(const std::string& device, uid_t owner)
    : m_owner(owner),
      m_events(::epoll_create1(EPOLL_CLOEXEC)),
      m_timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      m_start(clock::now())
{
    if (!m_events || !m_timer) {
        m_outcome.error.assign(errno, std::generic_category());
        finish(m_start);
        return;
    }
    watch(m_timer.get(), true);
    if (!os::read_mounted_device(device, m_device, m_outcome.error)) {
        finish(m_start);
        return;
    }
    begin_round(0);
    arm_timer(m_start);
}

process_ending::~process_ending() = default;

void process_ending::watch(int fd, bool add)
{
    if (!m_events)
        return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(m_events.get(), add ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &event);
}

void process_ending::begin_round(int round)
{
    m_round = round;
    m_after = 0;
    m_signalled.clear();
    m_exits_due.reset();
    start_scan();
}

void process_ending::start_scan()
{
    m_scan_done = false;
    m_current.reset();
    std::vector<int32_t> skip = stalled_processes();
    skip.insert(skip.end(), m_outcome.unanswered.begin(), m_outcome.unanswered.end());
    std::error_code ec;
    m_scan = owner_scan::start(m_device, m_owner, m_after, skip, ec);
    if (!m_scan) {
        m_outcome.error = ec;
        m_outcome.cut_short = true;
        finish(clock::now());
        return;
    }
    watch(m_scan->fd(), true);
}

bool process_ending::step()
{
    if (m_over)
        return true;
    // The epoll set is level-triggered: what is ready is simply handled.
    std::uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_timer.get(), &expirations, sizeof(expirations));
    const auto now = clock::now();
    if (m_scan)
        take_reports(now);
    else
        check_exits(now);
    if (!m_over)
        arm_timer(clock::now());
    return m_over;
}

void process_ending::take_reports(clock::time_point now)
{
    for (owner_scan::report& r : m_scan->take()) {
        switch (r.what) {
        case owner_scan::kind::begun:
            m_current = examined{r.pid, std::move(r.process), now};
            break;
        case owner_scan::kind::on_disk:
            if (m_current && m_current->pid == r.pid) {
                if (std::all_of(r.uids.begin(), r.uids.end(), [this](uid_t id) { return id == m_owner; })) {
                    // Refused: it is hers no more, and the next round
                    // looks at it again.
                    const int sig = m_round == 0 ? SIGTERM : SIGKILL;
                    if (signal_as(m_owner, m_current->process, sig)) {
                        if (sig == SIGKILL && !m_first_kill)
                            m_first_kill = now;
                        remember_signalled(r.pid, m_current->process);
                        m_signalled.emplace_back(r.pid, std::move(m_current->process));
                    }
                } else {
                    std::erase_if(m_outcome.others, [&r](const auto& other) { return other.first == r.pid; });
                    m_outcome.others.emplace_back(r.pid, r.uids);
                }
            }
            m_current.reset();
            break;
        case owner_scan::kind::clear:
            m_current.reset();
            break;
        case owner_scan::kind::skipped:
            // It stuck an earlier scan, which is stuck on it still.
            if (std::find(m_outcome.unanswered.begin(), m_outcome.unanswered.end(), r.pid) ==
                m_outcome.unanswered.end())
                m_outcome.unanswered.push_back(r.pid);
            break;
        case owner_scan::kind::done:
            m_scan_done = true;
            break;
        case owner_scan::kind::ended:
            // A scanner that died: the processes after the one it read are
            // as good as unanswered.
            if (m_current)
                m_outcome.unanswered.push_back(m_current->pid);
            m_current.reset();
            m_outcome.cut_short = true;
            m_scan_done = true;
            break;
        }
    }
    if (m_scan_done) {
        watch(m_scan->fd(), false);
        m_scan.reset();
        scan_done(now);
        return;
    }
    if (now >= cut()) {
        if (m_current) {
            m_outcome.unanswered.push_back(m_current->pid);
            m_scan->abandon(m_current->pid, std::move(m_current->process));
        }
        m_outcome.cut_short = true;
        finish(now);
        return;
    }
    if (m_current && now >= m_current->since + answer_bound) {
        // Stuck on this one: it counts as holding the disk, and a new
        // scanner goes on after it.
        m_outcome.unanswered.push_back(m_current->pid);
        m_after = m_current->pid;
        watch(m_scan->fd(), false);
        m_scan->abandon(m_current->pid, std::move(m_current->process));
        m_scan.reset();
        start_scan();
    }
}

void process_ending::scan_done(clock::time_point now)
{
    if (m_round == 0) {
        begin_round(1);
        return;
    }
    if (m_signalled.empty()) {
        finish(now);
        return;
    }
    m_exits_due = std::min(now + exit_bound, m_start + ending_bound);
    if (m_first_kill)
        m_exits_due = std::min(*m_exits_due, *m_first_kill + killing_bound);
    for (const auto& [pid, process] : m_signalled)
        watch(process.get(), true);
    check_exits(now);
}

process_ending::clock::time_point process_ending::cut() const
{
    // The first SIGKILL's round, like the SIGTERM's, looks at every
    // process: what it finds is killed, however long it takes.
    if (m_round <= 1 || !m_first_kill)
        return m_start + ending_bound;
    return std::min(m_start + ending_bound, *m_first_kill + killing_bound);
}

void process_ending::remember_signalled(int32_t pid, const owned_fd& process)
{
    // A process signalled again is the one held already: its number is
    // its own while that pidfd lives.
    if (std::none_of(m_ever_signalled.begin(), m_ever_signalled.end(), [pid](const auto& k) { return k.first == pid; }))
        m_ever_signalled.emplace_back(pid, owned_fd(::fcntl(process.get(), F_DUPFD_CLOEXEC, 0)));
}

void process_ending::check_exits(clock::time_point now)
{
    if (!m_exits_due)
        return;
    bool all_gone = true;
    for (const auto& [pid, process] : m_signalled) {
        if (ended(process))
            watch(process.get(), false);
        else
            all_gone = false;
    }
    if (!all_gone && now < *m_exits_due)
        return;
    for (const auto& [pid, process] : m_signalled)
        watch(process.get(), false);
    if (now >= m_start + ending_bound || (m_first_kill && now >= *m_first_kill + killing_bound)) {
        finish(now);
        return;
    }
    begin_round(m_round + 1);
}

void process_ending::finish(clock::time_point)
{
    m_over = true;
    if (m_scan) {
        watch(m_scan->fd(), false);
        m_scan.reset();
    }
    m_signalled.clear();
    for (const auto& [pid, process] : m_ever_signalled) {
        if (!ended(process))
            m_outcome.left.push_back(pid);
    }
    m_ever_signalled.clear();
    // Readable from now on, so a driver calls step() once more and learns
    // that it is over.
    if (m_timer) {
        itimerspec soon{};
        soon.it_value.tv_nsec = 1;
        ::timerfd_settime(m_timer.get(), 0, &soon, nullptr);
    }
}

void process_ending::arm_timer(clock::time_point now)
{
    auto due = m_scan ? cut() : m_start + ending_bound;
    if (m_current)
        due = std::min(due, m_current->since + answer_bound);
    if (m_exits_due)
        due = std::min(due, *m_exits_due);
    const auto left = std::max(std::chrono::nanoseconds(1), std::chrono::nanoseconds(due - now));
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    at.it_value.tv_nsec = static_cast<long>(left.count() % 1000000000);
    ::timerfd_settime(m_timer.get(), 0, &at, nullptr);
}

ending_outcome end_processes(const std::string& device, uid_t owner)
{
    process_ending ending(device, owner);
    while (!ending.step()) {
        pollfd ready{ending.fd(), POLLIN, 0};
        ::poll(&ready, 1, -1);
    }
    return ending.outcome();
}

}  // namespace sys
