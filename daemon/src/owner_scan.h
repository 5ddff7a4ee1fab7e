#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/os.h"
#include "owned_fd.h"

// The search for the processes of one account that use a disk, run in a
// child process of the daemon's, the scanner, so that no read of another
// process's files can hold the daemon's thread.
//
// A process's files in "/proc" can make their reader wait for as long as
// the process likes: its mappings and command line wait for its address
// space's lock, the fdinfo of an epoll instance for that instance's lock;
// a user holds such a lock with a FUSE server of her own that never
// answers. Such a wait cannot be interrupted, not even by SIGKILL. So the
// daemon's thread reads none of them: the scanner walks "/proc", reads each
// process's user ids (which never wait), and looks further only at the
// processes with one of the owner's ids among theirs (os::uses_device).
// It reports each such process as it begins it and when it is done, with a
// pidfd taken before its user ids were read: the ids are that very
// process's, and nothing signalled through the pidfd reaches another one.
//
// The scanner keeps nothing of the daemon's: it closes every descriptor it
// inherited (a scanner stuck for good must not hold the daemon's lock, its
// bus connection or a device open) and only writes to its socket. One that
// is stuck cannot be reaped; it is kept aside (kept_children.h,
// stalled_processes) until it ends.
// Each account may have a few scanners kept aside from scans for her at a
// time (stuck_bound), whose two descriptors each the daemon holds: beyond
// them no scanner starts for her, so that her processes held in the kernel
// cost the daemon only so much.
namespace sys {

using user_ids = std::array<uid_t, 4>;

class owner_scan {
public:
    // What the scanner reports, in its order.
    enum class kind {
        begun,    // it reads the files of `pid` now; `process` is its pidfd,
                  // empty when it could not reach the daemon (no room for
                  // it); `command` its name as the kernel keeps it, in
                  // printable ASCII (any other byte '?')
        on_disk,  // `pid` uses the disk, with these user ids
        clear,    // `pid` does not use the disk, or ended meanwhile
        skipped,  // `pid`, one of the owner's, was to be skipped; `command`
        done,     // every process was looked at
        ended,    // the scanner ended without saying done
    };
    struct report {
        kind what = kind::ended;
        int32_t pid = 0;
        user_ids uids{};
        owned_fd process;
        std::string command;
    };

    // Scanners kept aside, stuck, from the scans for one account at most,
    // while they live: two descriptors each.
    static constexpr std::size_t stuck_bound = 8;
    // Reports take() gives at a time, and so the pidfds it may hold.
    static constexpr std::size_t reports_per_take = 32;

    // Starts a scanner for the processes with one of owner's user ids that
    // use the device, of pid above `after`, nor pid 1 or the daemon. Those
    // of `skip` are only reported, when they have one of her ids. Null with
    // the reason when it cannot start: the system's, or generic EAGAIN
    // while stuck_bound scanners are kept aside stuck on her processes.
    static std::unique_ptr<owner_scan> start(const os::mounted_device& device, uid_t owner, int32_t after,
                                             const std::vector<int32_t>& skip, std::error_code& ec);
    // Kills the scanner if it still runs, and reaps it, or leaves it to
    // stalled_processes when it cannot be reaped yet.
    ~owner_scan();
    owner_scan(const owner_scan&) = delete;
    owner_scan& operator=(const owner_scan&) = delete;

    // Readable when reports have come, or the scanner has ended.
    int fd() const { return m_socket.get(); }
    // The reports that have come, reports_per_take at most (the socket
    // stays readable while more wait), without waiting; `ended` once,
    // last, after the scanner has gone without `done`.
    std::vector<report> take();

    // Gives up on the scanner, which is stuck on the process whose files
    // it reads: pid, held by the pidfd its `begun` brought. The scanner is
    // killed and kept aside; until it has ended, later scans skip pid
    // while that process lives (stalled_processes).
    void abandon(int32_t pid, owned_fd process);

private:
    owner_scan(owned_fd scanner, owned_fd socket, uid_t owner);

    owned_fd m_scanner;
    uid_t m_owner;
    owned_fd m_socket;
    bool m_over = false;
};

// The processes that stuck a scanner which has not ended yet, by pid, while
// they live: a new scan does not look at them again. Reaps the scanners
// that have ended first.
std::vector<int32_t> stalled_processes();

}  // namespace sys
