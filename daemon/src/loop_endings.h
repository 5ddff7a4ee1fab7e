#pragma once

#include <glib.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kept_children.h"
#include "process_ending.h"

// The ends of owners' processes before forced unmounts (process_ending.h),
// run as steps of the daemon's main loop, so that every other request is
// served while one runs: the thread is never held for more than a step.
// One ending at a time per disk, named by its entry's id and login: a
// request for a disk whose ending runs joins it. An ending that cannot
// start (no descriptor for its epoll instance or its timer) is over at
// once: its request hears so from the loop's next turn, and no later
// request joins it.
class loop_endings {
public:
    using then = std::function<void(const sys::ending_outcome&)>;

    loop_endings() = default;
    // What still runs is dropped: its processes stay as they are, and
    // nothing is called.
    ~loop_endings();
    loop_endings(const loop_endings&) = delete;
    loop_endings& operator=(const loop_endings&) = delete;

    // Ends owner's processes on device for the disk of entry (id, login),
    // or only looks for them (purpose), and calls done with the outcome
    // from a later turn of the loop of the default main context, never from
    // inside this call. The requests that joined one ending (of the same
    // disk and purpose) are called a turn of the loop each, in their order.
    void run(std::uint64_t id, const std::string& login, const std::string& device, uid_t owner, then done,
             sys::ending_purpose purpose = sys::ending_purpose::end);

private:
    struct job {
        loop_endings* owner = nullptr;
        std::tuple<std::uint64_t, std::string, sys::ending_purpose> key;
        std::unique_ptr<sys::process_ending> ending;
        std::vector<then> waiting;
        guint source = 0;
        bool failed = false;
        // Among m_jobs, for later requests to join; else among m_unstarted.
        bool joinable = true;
        // Once over, among m_answering: what the waiters are told, and how
        // many were.
        sys::ending_outcome outcome;
        std::size_t answered = 0;
    };

    static gboolean on_ready(gint fd, GIOCondition condition, gpointer data);
    static gboolean on_unstarted(gpointer data);
    static gboolean on_answering(gpointer data);
    void finish(job& done);
    // Calls the next waiter of an ending that is over, and leaves the
    // others to later turns of the loop; false once all were, the job gone.
    bool answer_next(job& over);

    std::map<std::tuple<std::uint64_t, std::string, sys::ending_purpose>, std::unique_ptr<job>> m_jobs;
    std::vector<std::unique_ptr<job>> m_unstarted;
    std::vector<std::unique_ptr<job>> m_answering;
    // The children the endings and the bounded steps leave aside are
    // reaped on the loop.
    sys::child_reaping m_reaping;
};
