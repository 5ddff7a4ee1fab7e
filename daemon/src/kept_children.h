#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "owned_fd.h"

// Children of the daemon's that it gave up on while they wait in the kernel:
// a scanner stuck on a process's files (owner_scan), a step held on a lock
// that another account holds (bounded_step). A process asleep there ends
// on no signal, SIGKILL included, and one that has not ended cannot be
// reaped; so each is killed and kept here by its pidfd until it ends.
// While a child_reaping lives (the daemon's main loop runs), a watch of
// each pidfd on the default main context reaps its child as soon as it
// has ended; otherwise the next look at the kept children does.
//
// What each waits on is written on it, so that its maker can bound what
// one account's acts make the daemon keep: a few scanners per account, one
// step per thing a step may wait on. Each costs the daemon one descriptor
// (two for a scanner that names the process it was stuck on).
namespace sys {

struct kept_child {
    owned_fd child;  // the child's pidfd
    // A step's: what it waits on (bounded_step's text of it); empty for a
    // scanner.
    std::string waits_on;
    // A step's on a directory: the path it was reached by.
    std::string path;
    // A scanner's: whose processes it looked at, and the one whose files it
    // was reading when it was given up on (none: 0), with that process's
    // pidfd.
    uid_t owner = static_cast<uid_t>(-1);
    int32_t pid = 0;
    owned_fd process;
    // A step's whose late effect must be looked for once it has ended (a
    // device a late ADD made): run on the daemon's thread as soon as the
    // child is reaped, after it is let go of, so that what it runs may
    // start a step on the same thing.
    std::function<void()> at_end;
};

// Forks a child of the daemon's that keeps nothing of it open but its end
// of a socket, `childs_end`, and the descriptors `keep` (a child stuck for
// good must not hold the daemon's lock, its bus connection or a device),
// with SIGTERM's default action, and ended by SIGKILL when the daemon
// ends. In the child: `child` empty. In the parent: childs_end closed at
// once (so that the child's pidfd needs no more room than before), and the
// pidfd in `child` (its number stays the child's until it is reaped).
// Failed: no child, and the reason.
enum class forked { parent, child, failed };
forked start_child(owned_fd& childs_end, const std::vector<int>& keep, owned_fd& child, std::error_code& ec);

// Kills the child, and keeps it until it ends, unless it can be reaped now
// (its at_end then runs at once).
void keep_aside(kept_child kept);

// Calls look with each child kept now, after reaping those that ended.
void each_kept_child(const std::function<void(const kept_child&)>& look);

// How many children kept now `counts` says yes to.
std::size_t count_kept_children(const std::function<bool(const kept_child&)>& counts);

// While one lives, each child kept aside is watched on the default main
// context, which its owner runs, and reaped as soon as it ends. Nothing of
// GLib's is touched without one: a program that runs no loop (whose
// context might not even exist) leaves them to the next look.
class child_reaping {
public:
    child_reaping();
    ~child_reaping();
    child_reaping(const child_reaping&) = delete;
    child_reaping& operator=(const child_reaping&) = delete;
};

}  // namespace sys
