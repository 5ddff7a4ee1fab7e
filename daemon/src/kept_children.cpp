/*
 * Keeps killed children of the daemon in one process-wide list, each held by its pidfd under a
 * numeric id, until each can be reaped. A child is reaped in one of two ways: by a GLib watch on
 * its pidfd, which exists only while a child_reaping lives, or by reap_ended, which polls every
 * entry before each look at the list. In both paths the entry is erased before its at_end action
 * runs, so an action that looks at or adds to the list never sees the child that just ended.
 * start_child forks a child that keeps only the chosen descriptors open and hands the parent a
 * pidfd for it.
 */
#include "kept_children.h"

#include <glib-unix.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace sys {

namespace {

// A child kept, with the watch that reaps it once it ends.
struct entry {
    kept_child kept;
    // Drawn from a counter that starts at 1, so it is never 0. The watch is given this id rather
    // than a pointer, because push_back and erase move entries around in the vector.
    std::uintptr_t id = 0;
    guint watch = 0;
};

std::vector<entry>& entries()
{
    static std::vector<entry> kept;
    return kept;
}

// The child_reaping objects alive.
int reapings = 0;

// Polls the pidfd with WNOHANG, and si_pid stays 0 while the child still runs. ECHILD counts as
// reaped so that the entry is dropped; any other error leaves the child kept.
bool reaped(const owned_fd& child)
{
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.get()), &info, WEXITED | WNOHANG) != 0)
        return errno == ECHILD;
    return info.si_pid != 0;
}

void forget(entry& e)
{
    if (e.watch != 0)
        g_source_remove(e.watch);
    // Zeroed so that a later watch() adds a fresh source.
    e.watch = 0;
}

// What ended children leave to run, each once it is out of the list: an
// action may start a step, which looks at the list.
void run_at_ends(std::vector<std::function<void()>> actions)
{
    for (const std::function<void()>& action : actions) {
        if (action)
            action();
    }
}

// A child kept aside has ended: reaped now, let go, and its action run.
gboolean on_child_end(gint, GIOCondition, gpointer data)
{
    const auto id = reinterpret_cast<std::uintptr_t>(data);
    auto& kept = entries();
    const auto found = std::find_if(kept.begin(), kept.end(), [id](const entry& e) { return e.id == id; });
    // The entry was already erased by reap_ended, so the source is dropped.
    if (found == kept.end())
        return G_SOURCE_REMOVE;
    // The pidfd turned readable but the child cannot be reaped yet, so the watch stays.
    if (!reaped(found->kept.child))
        return G_SOURCE_CONTINUE;
    // Returning G_SOURCE_REMOVE destroys the source, so forget() must not remove it a second time.
    found->watch = 0;
    std::function<void()> action = std::move(found->kept.at_end);
    kept.erase(found);
    if (action)
        action();
    return G_SOURCE_REMOVE;
}

void watch(entry& e)
{
    if (reapings > 0 && e.watch == 0)
        e.watch = g_unix_fd_add(e.kept.child.get(), G_IO_IN, on_child_end, reinterpret_cast<gpointer>(e.id));
}

void reap_ended()
{
    std::vector<std::function<void()>> actions;
    // Actions are only collected here, since an action run inside erase_if could change the list
    // while it is being walked.
    std::erase_if(entries(), [&actions](entry& e) {
        if (!reaped(e.kept.child))
            return false;
        forget(e);
        if (e.kept.at_end)
            actions.push_back(std::move(e.kept.at_end));
        return true;
    });
    run_at_ends(std::move(actions));
}

}  // namespace

forked start_child(owned_fd& childs_end, const std::vector<int>& keep, owned_fd& child, std::error_code& ec)
{
    // Taken before fork, for the child's check that its parent is still this process.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ec.assign(errno, std::generic_category());
        return forked::failed;
    }
    if (pid == 0) {
        std::vector<int> kept = keep;
        kept.push_back(childs_end.get());
        // Sorting lets the gaps be closed as ranges. For example, keep {5,3} with childs_end 7
        // gives {3,5,7}: descriptors 0–2, 4 and 6 are closed, then 8 and up. Negative numbers and
        // duplicates fail the `fd < from` test and are skipped.
        std::sort(kept.begin(), kept.end());
        unsigned from = 0;
        for (const int fd : kept) {
            if (fd < 0 || static_cast<unsigned>(fd) < from)
                continue;
            if (static_cast<unsigned>(fd) > from)
                ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
            from = static_cast<unsigned>(fd) + 1;
        }
        ::close_range(from, ~0U, 0);
        ::signal(SIGTERM, SIG_DFL);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl ran, no death signal would ever come, so the child
        // leaves at once.
        if (::getppid() != parent)
            ::_exit(1);
        child.reset();
        return forked::child;
    }
    childs_end.reset();
    // If pidfd_open fails, the child is killed and waited for, so no zombie is left behind.
    child = owned_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!child) {
        ec.assign(errno, std::generic_category());
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return forked::failed;
    }
    return forked::parent;
}

void keep_aside(kept_child kept)
{
    if (!kept.child)
        return;
    ::syscall(SYS_pidfd_send_signal, kept.child.get(), SIGKILL, nullptr, 0);
    if (reaped(kept.child)) {
        if (kept.at_end)
            kept.at_end();
        return;
    }
    static std::uintptr_t next_id = 0;
    entries().push_back({std::move(kept), ++next_id, 0});
    // Watched only if a child_reaping lives now; otherwise the constructor of the next one adds
    // the watch.
    watch(entries().back());
}

void each_kept_child(const std::function<void(const kept_child&)>& look)
{
    reap_ended();
    for (const entry& e : entries())
        look(e.kept);
}

std::size_t count_kept_children(const std::function<bool(const kept_child&)>& counts)
{
    std::size_t n = 0;
    // Goes through each_kept_child, so ended children are reaped before any are counted.
    each_kept_child([&](const kept_child& kept) {
        if (counts(kept))
            ++n;
    });
    return n;
}

child_reaping::child_reaping()
{
    ++reapings;
    for (entry& e : entries())
        watch(e);
}

child_reaping::~child_reaping()
{
    // Only the last child_reaping to go removes the watches.
    if (--reapings > 0)
        return;
    for (entry& e : entries())
        forget(e);
}

}  // namespace sys
