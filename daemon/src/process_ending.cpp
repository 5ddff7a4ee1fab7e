#include "process_ending.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "foundation/logger.h"
#include "mount_table.h"
#include "places.h"
#include "safe_files.h"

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

// Whether the process of that number has not ended, as far as the daemon
// can tell now: one it cannot look at counts as there.
bool still_there(int32_t pid)
{
    const owned_fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process)
        return errno != ESRCH;
    return !ended(process);
}

std::size_t held_by_all = 0;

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
    if (dumpable < 0)
        return false;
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
    safe_files::set_dumpable(dumpable);
    if (death_signal != 0)
        ::prctl(PR_SET_PDEATHSIG, death_signal, 0, 0, 0);
    return sent;
}

}  // namespace

std::size_t process_ending::held_bound()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return held_in_all;
    return std::min(held_in_all, static_cast<std::size_t>(limit.rlim_cur / 4));
}

std::size_t process_ending::held_now()
{
    return held_by_all;
}

process_ending::held::held(int32_t id, owned_fd fd, int in_round) : pid(id), process(std::move(fd)), round(in_round)
{
    if (process)
        ++held_by_all;
}

process_ending::held::held(held&& other) noexcept
    : pid(other.pid), process(std::move(other.process)), round(other.round)
{}

process_ending::held& process_ending::held::operator=(held&& other) noexcept
{
    if (this != &other) {
        if (process)
            --held_by_all;
        pid = other.pid;
        process = std::move(other.process);
        round = other.round;
    }
    return *this;
}

process_ending::held::~held()
{
    if (process)
        --held_by_all;
}

process_ending::process_ending(const std::string& device, uid_t owner, ending_purpose purpose)
    : m_owner(owner), m_purpose(purpose), m_start(clock::now())
{
    m_events = owned_fd(::epoll_create1(EPOLL_CLOEXEC));
    if (m_events)
        m_timer = owned_fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!m_events || !m_timer) {
        m_outcome.error.assign(errno, std::generic_category());
        m_outcome.cut_short = true;
        finish(m_start);
        return;
    }
    watch(m_timer.get(), true);
    // The device's numbers by the driver's scheme and the mount table
    // through the descriptor held of it: nothing here is looked up in
    // "/sys" or in the daemon's own directory of "/proc" (places.h).
    const std::optional<dev_t> numbers = sys::block_device_number(device);
    std::string table;
    if (!numbers)
        m_outcome.error.assign(ENODEV, std::generic_category());
    if (!numbers || !places::read(places::kernel_file::mount_table, table, m_outcome.error)) {
        finish(m_start);
        return;
    }
    os::read_mounted_device(device, *numbers, table, m_device);
    begin_round(0);
    arm_timer(m_start);
}

process_ending::~process_ending() = default;

void process_ending::watch(int fd, bool add)
{
    if (!m_events || fd < 0)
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
    m_exits_due.reset();
    m_found_this_round.clear();
    m_signalled_this_round = 0;
    m_unheld_this_round = 0;
    m_scan_cut = false;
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
    m_let_go_this_step = false;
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
            m_current = examined{r.pid, std::move(r.process), now, std::move(r.command)};
            break;
        case owner_scan::kind::on_disk:
            if (m_current && m_current->pid == r.pid)
                on_disk(*m_current, r.uids, now);
            m_current.reset();
            break;
        case owner_scan::kind::clear:
            m_on_disk.erase(r.pid);
            m_current.reset();
            break;
        case owner_scan::kind::skipped:
            // It stuck an earlier scan, which is stuck on it still.
            mark_unanswered(r.pid, r.command);
            break;
        case owner_scan::kind::done:
            m_scan_done = true;
            break;
        case owner_scan::kind::ended:
            // A scanner that died: the processes after the one it read are
            // as good as unanswered.
            if (m_current)
                mark_unanswered(m_current->pid, m_current->command);
            m_current.reset();
            m_outcome.cut_short = true;
            m_scan_done = true;
            m_scan_cut = true;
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
            mark_unanswered(m_current->pid, m_current->command);
            m_scan->abandon(m_current->pid, std::move(m_current->process));
        }
        m_outcome.cut_short = true;
        finish(now);
        return;
    }
    if (m_current && now >= m_current->since + answer_bound) {
        // Stuck on this one: it counts as holding the disk, and a new
        // scanner goes on after it.
        mark_unanswered(m_current->pid, m_current->command);
        m_after = m_current->pid;
        watch(m_scan->fd(), false);
        m_scan->abandon(m_current->pid, std::move(m_current->process));
        m_scan.reset();
        start_scan();
    }
}

void process_ending::on_disk(examined& found, const user_ids& uids, clock::time_point now)
{
    if (!std::all_of(uids.begin(), uids.end(), [this](uid_t id) { return id == m_owner; })) {
        m_on_disk.erase(found.pid);
        std::erase_if(m_outcome.others, [&found](const auto& other) { return other.first == found.pid; });
        m_outcome.others.emplace_back(found.pid, uids);
        return;
    }
    m_on_disk[found.pid] = found.command;
    m_found_this_round.push_back(found.pid);
    if (m_purpose == ending_purpose::look)
        return;
    auto& unreached = m_outcome.unreached;
    if (!found.process) {
        // Its pidfd never came: it cannot be signalled, nor its number
        // trusted to be its own.
        if (std::find(unreached.begin(), unreached.end(), found.pid) == unreached.end())
            unreached.push_back(found.pid);
        return;
    }
    // Refused: it is hers no more, and the next round looks at it again.
    const int sig = m_round == 0 ? SIGTERM : SIGKILL;
    if (!signal_as(m_owner, found.process, sig))
        return;
    std::erase(unreached, found.pid);
    if (sig == SIGKILL && !m_first_kill)
        m_first_kill = now;
    ++m_signalled_this_round;
    m_signalled[found.pid] = found.command;
    if (!hold(found.pid, std::move(found.process)))
        ++m_unheld_this_round;
}

bool process_ending::hold(int32_t pid, owned_fd process)
{
    // One pidfd for each process: one signalled again is the one held
    // already.
    const auto found = std::find_if(m_held.begin(), m_held.end(), [pid](const held& h) { return h.pid == pid; });
    if (found != m_held.end()) {
        // Unless that one has ended and its number went to this one.
        if (ended(found->process))
            *found = held(pid, std::move(process), m_round);
        found->round = m_round;
        return true;
    }
    if (m_held.size() >= held_per_ending || held_by_all >= held_bound())
        let_go_of_ended();
    // Beyond the bound it goes unheld: a next round finds it again while
    // it stays on the disk.
    if (m_held.size() >= held_per_ending || held_by_all >= held_bound())
        return false;
    m_held.emplace_back(pid, std::move(process), m_round);
    return true;
}

void process_ending::let_go_of_ended()
{
    // Once a step: the bound is reached again at each find while the held
    // ones live.
    if (m_let_go_this_step)
        return;
    m_let_go_this_step = true;
    std::erase_if(m_held, [this](const held& h) {
        if (!ended(h.process))
            return false;
        watch(h.process.get(), false);
        return true;
    });
}

void process_ending::mark_unanswered(int32_t pid, const std::string& command)
{
    auto& unanswered = m_outcome.unanswered;
    if (std::find(unanswered.begin(), unanswered.end(), pid) == unanswered.end())
        unanswered.push_back(pid);
    if (!command.empty() || m_on_disk.count(pid) == 0)
        m_on_disk[pid] = command;
}

void process_ending::scan_done(clock::time_point now)
{
    // What a whole round did not find on the disk is there no more; the
    // processes that did not answer count as there.
    if (!m_scan_cut) {
        std::sort(m_found_this_round.begin(), m_found_this_round.end());
        std::erase_if(m_on_disk, [this](const auto& entry) {
            const auto& unanswered = m_outcome.unanswered;
            return !std::binary_search(m_found_this_round.begin(), m_found_this_round.end(), entry.first) &&
                   std::find(unanswered.begin(), unanswered.end(), entry.first) == unanswered.end();
        });
    }
    if (m_round == 0 && m_purpose == ending_purpose::look) {
        finish(now);
        return;
    }
    if (m_round == 0) {
        begin_round(1);
        return;
    }
    if (m_signalled_this_round == 0) {
        finish(now);
        return;
    }
    m_exits_due = std::min(now + exit_bound, m_start + ending_bound);
    if (m_first_kill)
        m_exits_due = std::min(*m_exits_due, *m_first_kill + killing_bound);
    for (const held& h : m_held) {
        if (h.round == m_round)
            watch(h.process.get(), true);
    }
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

void process_ending::check_exits(clock::time_point now)
{
    if (!m_exits_due)
        return;
    // Those of this round that ended are let go; the others are waited for
    // until they have, or the time is up. Those signalled unheld cannot be
    // watched: their time is waited out.
    bool all_gone = m_unheld_this_round == 0;
    std::erase_if(m_held, [&](const held& h) {
        if (h.round != m_round)
            return false;
        if (!ended(h.process)) {
            all_gone = false;
            return false;
        }
        watch(h.process.get(), false);
        return true;
    });
    if (!all_gone && now < *m_exits_due)
        return;
    for (const held& h : m_held) {
        if (h.round == m_round)
            watch(h.process.get(), false);
    }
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
    // Those held are known to have ended or not; of the others, what their
    // numbers lead to now tells (a thread of one held in the kernel keeps
    // its process from ending, where no scan sees it any more).
    for (const auto& [pid, command] : m_signalled) {
        const auto found = std::find_if(m_held.begin(), m_held.end(), [pid](const held& h) { return h.pid == pid; });
        if (found != m_held.end() ? ended(found->process) : !still_there(pid)) {
            m_on_disk.erase(pid);
            continue;
        }
        m_outcome.left.push_back(pid);
        m_on_disk[pid] = command;
    }
    m_held.clear();
    m_signalled.clear();
    // Those left came in the order of their numbers: a search in them, not
    // a walk, for each of tens of thousands of her processes on the disk.
    for (const auto& [pid, command] : m_on_disk) {
        const bool left = std::binary_search(m_outcome.left.begin(), m_outcome.left.end(), pid);
        if (left || still_there(pid))
            m_outcome.on_disk.emplace_back(pid, command);
    }
    m_on_disk.clear();
    if (!m_outcome.unreached.empty() && !m_outcome.error)
        m_outcome.error = std::make_error_code(std::errc::too_many_files_open);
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

ending_outcome end_processes(const std::string& device, uid_t owner, ending_purpose purpose)
{
    process_ending ending(device, owner, purpose);
    while (!ending.step()) {
        pollfd ready{ending.fd(), POLLIN, 0};
        ::poll(&ready, 1, -1);
    }
    return ending.outcome();
}

}  // namespace sys
