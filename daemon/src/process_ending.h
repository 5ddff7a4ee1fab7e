#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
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
//
// What an ending holds is bounded, however many processes she has: its
// epoll instance and timer, the scanner's socket and pidfd, the pidfds of
// the reports it is taking (owner_scan::reports_per_take at most), and one
// pidfd for each signalled process it waits for, held_per_ending at most,
// and all endings together at most held_bound(). A process signalled
// beyond those is let go at once and found again by the next round while
// it stays on the disk. A process whose pidfd did not reach the daemon (no
// room for it) is not signalled: that is an error of its round.
namespace sys {

struct ending_outcome {
    // On the disk, with another account's id among theirs: left running.
    std::vector<std::pair<int32_t, user_ids>> others;
    // The owner's that were signalled and have not ended: a thread of
    // theirs held in the kernel may hold the disk still, where a scan no
    // longer sees it. For one not held to the end, as far as its number
    // tells at the end. In the order of their numbers.
    std::vector<int32_t> left;
    // Whose files did not answer in time.
    std::vector<int32_t> unanswered;
    // The owner's on the disk that could not be signalled, their pidfd
    // never having reached the daemon: error is then generic EMFILE.
    std::vector<int32_t> unreached;
    // The owner's that the last look found on the disk (signalled, not
    // answering, or not reached) and that had not ended at the end, with
    // their names as the kernel keeps them; those left above among them.
    std::vector<std::pair<int32_t, std::string>> on_disk;
    // The time ran out before a scan had looked at every process.
    bool cut_short = false;
    // The device or "/proc" could not be read, or no scanner could start.
    std::error_code error;
};

// What an ending does with the owner's processes it finds on the disk:
// ends them in its rounds, or only looks, one scan that signals nothing,
// as a gentle unmount of a busy disk asks whether any of hers are there.
enum class ending_purpose { end, look };

class process_ending {
public:
    using clock = std::chrono::steady_clock;

    // Starts the first round for the processes of owner using device (a
    // path such as "/dev/krtcc0", as os::get_pid_list takes it).
    process_ending(const std::string& device, uid_t owner, ending_purpose purpose = ending_purpose::end);
    ~process_ending();
    process_ending(const process_ending&) = delete;
    process_ending& operator=(const process_ending&) = delete;

    // Readable whenever step() has something to do; it always will have
    // until the ending is over. An ending that could not start (no epoll
    // instance, no timer) is over once made, and its fd() may be -1 or
    // never readable: a driver asks over() first.
    int fd() const { return m_events.get(); }
    // Does what is due, without waiting; true once the ending is over.
    bool step();
    bool over() const { return m_over; }
    const ending_outcome& outcome() const { return m_outcome; }

    // Pidfds of signalled processes one ending holds at most, and all
    // endings together: a quarter of the limit of descriptors in force, and
    // never more than held_in_all.
    static constexpr std::size_t held_per_ending = 64;
    static constexpr std::size_t held_in_all = 256;
    static std::size_t held_bound();
    // The pidfds all endings hold now.
    static std::size_t held_now();

private:
    struct examined {
        int32_t pid = 0;
        owned_fd process;
        clock::time_point since;
        std::string command;
    };
    // A signalled process of hers, held for its end: one pidfd, counted
    // among all endings' while it is held.
    struct held {
        held(int32_t pid, owned_fd process, int round);
        held(held&& other) noexcept;
        held& operator=(held&& other) noexcept;
        held(const held&) = delete;
        held& operator=(const held&) = delete;
        ~held();

        int32_t pid = 0;
        owned_fd process;
        int round = 0;
    };

    void begin_round(int round);
    void start_scan();
    void take_reports(clock::time_point now);
    void scan_done(clock::time_point now);
    void check_exits(clock::time_point now);
    void on_disk(examined& found, const user_ids& uids, clock::time_point now);
    // False when the bound leaves no room: the process goes unheld.
    bool hold(int32_t pid, owned_fd process);
    // Lets go of the held processes that have ended.
    void let_go_of_ended();
    void mark_unanswered(int32_t pid, const std::string& command);
    // When a scan of this round is cut short.
    clock::time_point cut() const;
    void finish(clock::time_point now);
    void arm_timer(clock::time_point now);
    void watch(int fd, bool add);

    os::mounted_device m_device;
    uid_t m_owner;
    ending_purpose m_purpose;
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
    bool m_scan_cut = false;
    // The owner's signalled processes held for their end; those of this
    // round are waited for before the next scan.
    std::vector<held> m_held;
    // Every process of hers signalled, with its name.
    std::map<int32_t, std::string> m_signalled;
    // Hers that a look found on the disk, by pid, with their names, and
    // those this round's scans found there.
    std::map<int32_t, std::string> m_on_disk;
    std::vector<int32_t> m_found_this_round;
    int m_signalled_this_round = 0;
    int m_unheld_this_round = 0;
    bool m_let_go_this_step = false;
    ending_outcome m_outcome;
    bool m_over = false;
};

// Runs an ending to its end on this thread, waiting in poll.
ending_outcome end_processes(const std::string& device, uid_t owner, ending_purpose purpose = ending_purpose::end);

}  // namespace sys
