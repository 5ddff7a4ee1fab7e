/*
 * Runs the search for one account's processes that use a disk in a forked child, and carries its
 * reports back over a SOCK_SEQPACKET pair, one fixed-size record per message. start checks the
 * owner's stuck scanners against stuck_bound, then forks: the child runs scan and exits, and the
 * parent wraps its end of the pair in an owner_scan. The daemon calls take() whenever fd() is
 * readable. The destructor and abandon hand the scanner to the kept-children list, which stuck_on
 * and stalled_processes read back.
 */
#include "owner_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "descriptor_passing.h"
#include "foundation/nrvpath.h"
#include "kept_children.h"

namespace sys {

namespace {

// One report on the socket: a message of its own (SOCK_SEQPACKET), the
// pidfd of a `begun` beside it, with the process's name as the kernel
// keeps it (its "comm", at most 15 bytes).
struct record {
    int32_t what;
    int32_t pid;
    uint32_t uids[4];
    char command[16];
};

// A pidfd turns readable once its process has ended.
bool lives(const owned_fd& process)
{
    // A zero timeout polls without waiting. A result of 0 means no event yet, so the process still
    // runs; a poll error counts as ended.
    pollfd ended{process.get(), POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
}

// The scanners kept aside while scanning for owner: each one stuck still,
// whatever became of the process it read (another of hers may hold the
// lock it waits for).
std::size_t stuck_on(uid_t owner)
{
    return count_kept_children(
        [owner](const kept_child& kept) { return kept.waits_on.empty() && kept.owner == owner; });
}

// The process's name, as the kernel keeps it: reading it never waits on
// the process.
void read_command(const std::string& dir, char (&command)[16])
{
    const int fd = ::open((dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // At most 15 bytes are read, leaving room for the terminating zero. A failed open leaves
    // command untouched, and a failed read makes it empty.
    const ssize_t n = ::read(fd, command, sizeof(command) - 1);
    ::close(fd);
    std::size_t length = n > 0 ? static_cast<std::size_t>(n) : 0;
    while (length > 0 && command[length - 1] == '\n')
        --length;
    command[length] = '\0';
}

// The scanner's side: plain calls, no state of the daemon's, and the exit
// without the daemon's exit handlers.
bool send(int socket, const record& r, int fd)
{
    return send_record(socket, &r, sizeof(r), fd);
}

[[noreturn]] void scan(int socket, const os::mounted_device& device, uid_t owner, int32_t after,
                       const std::vector<int32_t>& skip, pid_t daemon)
{
    DIR* proc = ::opendir(nrvpath::proc_dir);
    if (proc == nullptr)
        ::_exit(1);
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        errno = 0;
        const long number = std::strtol(entry->d_name, &end, 10);
        // Skips names that are not whole decimal numbers, pids not above after, pid 1, the daemon
        // and the scanner itself. With after at 500, "500" is passed over and "501" is read.
        if (errno != 0 || end == entry->d_name || *end != '\0' || number <= after || number <= 1 ||
            number > INT32_MAX || number == daemon || number == self)
            continue;
        const auto pid = static_cast<int32_t>(number);
        // The pidfd is taken before the user ids are read, so the ids and every later report
        // concern the process it pins. A process already gone fails here and is passed over.
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (process < 0)
            continue;
        const std::string dir = std::string(nrvpath::proc_dir) + "/" + entry->d_name;
        std::array<uint32_t, 4> ids{};
        if (!os::read_user_ids(dir, ids) ||
            std::none_of(ids.begin(), ids.end(), [owner](uint32_t id) { return id == owner; })) {
            ::close(process);
            continue;
        }
        const bool skipped = std::find(skip.begin(), skip.end(), pid) != skip.end();
        // A skipped pid gets one report with no pidfd. Any other pid gets begun, carrying its
        // pidfd, before os::uses_device reads its files.
        record begun{static_cast<int32_t>(skipped ? owner_scan::kind::skipped : owner_scan::kind::begun), pid, {}, {}};
        read_command(dir, begun.command);
        if (skipped) {
            ::close(process);
            if (!send(socket, begun, -1))
                ::_exit(1);
            continue;
        }
        if (!send(socket, begun, process))
            ::_exit(1);
        const bool uses = os::uses_device(dir, device);
        // Read while the process was there: the pidfd pins its number.
        const bool there = ::syscall(SYS_pidfd_send_signal, process, 0, nullptr, 0) == 0;
        ::close(process);
        // A process that ended during the read is reported clear, even when its files used the
        // disk.
        const auto what = uses && there ? owner_scan::kind::on_disk : owner_scan::kind::clear;
        if (!send(socket, {static_cast<int32_t>(what), pid, {ids[0], ids[1], ids[2], ids[3]}, {}}, -1))
            ::_exit(1);
    }
    if (!send(socket, {static_cast<int32_t>(owner_scan::kind::done), 0, {}, {}}, -1))
        ::_exit(1);
    ::_exit(0);
}

}  // namespace

std::unique_ptr<owner_scan> owner_scan::start(const os::mounted_device& device, uid_t owner, int32_t after,
                                              const std::vector<int32_t>& skip, std::error_code& ec)
{
    // This is checked before anything is made: at stuck_bound no socket or child is created, and
    // generic EAGAIN comes back.
    if (stuck_on(owner) >= stuck_bound) {
        ec = std::make_error_code(std::errc::resource_unavailable_try_again);
        return nullptr;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        ec.assign(errno, std::generic_category());
        return nullptr;
    }
    owned_fd ours(ends[0]);
    owned_fd theirs(ends[1]);
    const pid_t daemon = ::getpid();
    owned_fd scanner;
    const int socket = theirs.get();
    switch (start_child(theirs, {}, scanner, ec)) {
    case forked::failed:
        return nullptr;
    case forked::child:
        // scan ends in _exit on every path, so the child never falls into the parent's case.
        scan(socket, device, owner, after, skip, daemon);
    case forked::parent:
        break;
    }
    return std::unique_ptr<owner_scan>(new owner_scan(std::move(scanner), std::move(ours), owner));
}

owner_scan::owner_scan(owned_fd scanner, owned_fd socket, uid_t owner)
    : m_scanner(std::move(scanner)), m_owner(owner), m_socket(std::move(socket))
{}

owner_scan::~owner_scan()
{
    kept_child kept;
    kept.child = std::move(m_scanner);
    kept.owner = m_owner;
    keep_aside(std::move(kept));
}

std::vector<owner_scan::report> owner_scan::take()
{
    std::vector<report> reports;
    // The loop stops at reports_per_take, which bounds the pidfds the caller holds at once. It
    // also stops once m_over is set, so nothing is read past done or the end.
    while (!m_over && reports.size() < reports_per_take) {
        record r{};
        report got;
        const ssize_t n = take_record(m_socket.get(), &r, sizeof(r), got.process);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // A short read, an end of the socket, any error but EAGAIN, or a kind outside begun to
        // done ends the scan with one ended report. A record claiming ended itself, value 5, is
        // refused the same way.
        if (n != static_cast<ssize_t>(sizeof(r)) || r.what < static_cast<int32_t>(kind::begun) ||
            r.what > static_cast<int32_t>(kind::done)) {
            m_over = true;
            reports.push_back({kind::ended, 0, {}, owned_fd(), {}});
            break;
        }
        got.what = static_cast<kind>(r.what);
        got.pid = r.pid;
        // Her process names itself: the log gets printable ASCII alone.
        got.command.assign(r.command, ::strnlen(r.command, sizeof(r.command)));
        for (char& c : got.command) {
            // A byte such as the escape 0x1b becomes '?'. Bytes of 0x80 and up are caught too:
            // they are negative where char is signed, and above 0x7e where it is not.
            if (c < 0x20 || c > 0x7e)
                c = '?';
        }
        for (std::size_t i = 0; i < got.uids.size(); ++i)
            got.uids[i] = r.uids[i];
        m_over = got.what == kind::done;
        reports.push_back(std::move(got));
    }
    return reports;
}

void owner_scan::abandon(int32_t pid, owned_fd process)
{
    m_over = true;
    kept_child kept;
    kept.child = std::move(m_scanner);
    kept.owner = m_owner;
    kept.pid = pid;
    kept.process = std::move(process);
    keep_aside(std::move(kept));
}

std::vector<int32_t> stalled_processes()
{
    std::vector<int32_t> pids;
    each_kept_child([&pids](const kept_child& kept) {
        // Only entries that hold a pidfd, as abandon leaves them, and whose process has not ended
        // give their pid.
        if (kept.process && lives(kept.process))
            pids.push_back(kept.pid);
    });
    return pids;
}

}  // namespace sys
