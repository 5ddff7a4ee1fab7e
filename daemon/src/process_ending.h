#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/os.h"
#include "owner_scan.h"

// The end of the owner's processes on a disk before its forced unmount, as
// steps that never wait: whoever drives it (the daemon's main loop, or a
// plain poll loop where nothing else is served) calls step() whenever fd()
// is readable, and other work goes on in between.
//
// Rounds, each a scan (owner_scan) whose finds are signalled as they come:
// SIGTERM to the first scan's, then SIGKILL to every later scan's, until a
// scan finds none of hers. The first two scans look at every process of
// hers, however long that takes (the daemon serves others meanwhile; only
// thousands of her processes make it last, and never past ten seconds);
// the rounds after the first SIGKILL's go on for at most a second, each
// after the killed have let go of their hold (or 200 ms): a process that
// keeps starting children inside the disk cannot keep it longer.
//
// A process is the owner's when its real, effective, saved and file-system
// user ids are all hers; one with any other id among them is left running
// and reported. The signal goes out with the owner's effective user id on
// the signalling thread (its real one no account's, so that none of her
// processes may signal the daemon meanwhile; its saved one root's, for the
// way back), so the kernel decides at that very moment whether she could
// send it herself: a process that took another account's ids since the
// scan (a set-user program taking root wholly) is not signalled.
//
// A process whose files do not answer the scanner for half a second, or
// whose files the scanner was reading when its time ran out, is reported
// unanswered and counts as holding the disk; the scan goes on past it.
namespace sys {

struct ending_outcome {
    // On the disk, with another account's id among theirs: left running.
    std::vector<std::pair<int32_t, user_ids>> others;
    // The owner's that were signalled and have not ended: a thread of
    // theirs held in the kernel may hold the disk still, where a scan no
    // longer sees it.
    std::vector<int32_t> left;
    // Whose files did not answer in time.
    std::vector<int32_t> unanswered;
    // The time ran out before a scan had looked at every process.
    bool cut_short = false;
    // The device or "/proc" could not be read, or no scanner could start.
    std::error_code error;
};

class process_ending {
public:
    using clock = std::chrono::steady_clock;

    // Starts the first round for the processes of owner using device (a
    // path such as "/dev/krtcc0", as os::get_pid_list takes it).
    process_ending(const std::string& device, uid_t owner);
    ~process_ending();
    process_ending(const process_ending&) = delete;
    process_ending& operator=(const process_ending&) = delete;

    // Readable whenever step() has something to do; it always will have
    // until the ending is over.
    int fd() const { return m_events.get(); }
    // Does what is due, without waiting; true once the ending is over.
    bool step();
    bool over() const { return m_over; }
    const ending_outcome& outcome() const { return m_outcome; }

private:
    struct examined {
        int32_t pid = 0;
        owned_fd process;
        clock::time_point since;
    };

    void begin_round(int round);
    void start_scan();
    void take_reports(clock::time_point now);
    void scan_done(clock::time_point now);
    void check_exits(clock::time_point now);
    void remember_signalled(int32_t pid, const owned_fd& process);
    // When a scan of this round is cut short.
    clock::time_point cut() const;
    void finish(clock::time_point now);
    void arm_timer(clock::time_point now);
    void watch(int fd, bool add);

    os::mounted_device m_device;
    uid_t m_owner;
    owned_fd m_events;
    owned_fd m_timer;
    clock::time_point m_start;
    std::optional<clock::time_point> m_first_kill;
    std::optional<clock::time_point> m_exits_due;
    int m_round = 0;
    int32_t m_after = 0;
    std::unique_ptr<owner_scan> m_scan;
    std::optional<examined> m_current;
    bool m_scan_done = false;
    // The owner's processes this round signalled, held for their end, and
    // every one signalled so far.
    std::vector<std::pair<int32_t, owned_fd>> m_signalled;
    std::vector<std::pair<int32_t, owned_fd>> m_ever_signalled;
    ending_outcome m_outcome;
    bool m_over = false;
};

// Runs an ending to its end on this thread, waiting in poll.
ending_outcome end_processes(const std::string& device, uid_t owner);

}  // namespace sys
