#include "loop_endings.h"

#include <glib-unix.h>

#include <algorithm>
#include <exception>

#include "foundation/logger.h"

loop_endings::~loop_endings()
{
    for (auto& [key, running] : m_jobs) {
        if (running->source != 0)
            g_source_remove(running->source);
    }
    for (auto& unstarted : m_unstarted) {
        if (unstarted->source != 0)
            g_source_remove(unstarted->source);
    }
    for (auto& answering : m_answering) {
        if (answering->source != 0)
            g_source_remove(answering->source);
    }
}

void loop_endings::run(std::uint64_t id, const std::string& login, const std::string& device, uid_t owner, then done,
                       sys::ending_purpose purpose)
{
    const auto key = std::make_tuple(id, login, purpose);
    auto found = m_jobs.find(key);
    if (found == m_jobs.end()) {
        auto fresh = std::make_unique<job>();
        fresh->owner = this;
        fresh->key = key;
        fresh->ending = std::make_unique<sys::process_ending>(device, owner, purpose);
        if (fresh->ending->over() || fresh->ending->fd() < 0) {
            // No descriptor will ever tell of it: over now, and told from
            // the loop's next turn, at the loop's own priority.
            fresh->joinable = false;
            job& unstarted = *m_unstarted.emplace_back(std::move(fresh));
            unstarted.source = g_idle_add_full(G_PRIORITY_DEFAULT, on_unstarted, &unstarted, nullptr);
            unstarted.waiting.push_back(std::move(done));
            return;
        }
        // In the table before its source: nothing is left that the source
        // could name once it is gone.
        found = m_jobs.emplace(key, std::move(fresh)).first;
        // The ending's descriptor turns readable whenever a step is due,
        // also once it is over.
        found->second->source = g_unix_fd_add(found->second->ending->fd(), G_IO_IN, on_ready, found->second.get());
    }
    found->second->waiting.push_back(std::move(done));
}

gboolean loop_endings::on_unstarted(gpointer data)
{
    auto& unstarted = *static_cast<job*>(data);
    unstarted.source = 0;
    unstarted.owner->finish(unstarted);
    return G_SOURCE_REMOVE;
}

gboolean loop_endings::on_ready(gint, GIOCondition, gpointer data)
{
    auto& running = *static_cast<job*>(data);
    bool over = true;
    try {
        over = running.ending->step();
    } catch (const std::exception& e) {
        nrvl::Logger::critical("Unable to end the processes on a disk: %s", e.what());
        running.failed = true;
    } catch (...) {
        nrvl::Logger::critical("Unable to end the processes on a disk: %s", "unknown exception");
        running.failed = true;
    }
    if (!over)
        return G_SOURCE_CONTINUE;
    running.source = 0;
    running.owner->finish(running);
    return G_SOURCE_REMOVE;
}

void loop_endings::finish(job& done)
{
    // Out of the table first: a waiter may start the next ending of the
    // same disk.
    std::unique_ptr<job> over;
    if (done.joinable) {
        auto found = m_jobs.find(done.key);
        over = std::move(found->second);
        m_jobs.erase(found);
    } else {
        auto found = std::find_if(m_unstarted.begin(), m_unstarted.end(),
                                  [&done](const std::unique_ptr<job>& j) { return j.get() == &done; });
        over = std::move(*found);
        m_unstarted.erase(found);
    }
    over->outcome = over->ending->outcome();
    if (over->failed) {
        // Not every process was looked at: the disk counts as busy.
        over->outcome.cut_short = true;
        over->outcome.error = std::make_error_code(std::errc::not_enough_memory);
    }
    // What the ending holds goes now; the answers may take many turns.
    over->ending.reset();
    answer_next(*m_answering.emplace_back(std::move(over)));
}

gboolean loop_endings::on_answering(gpointer data)
{
    auto& over = *static_cast<job*>(data);
    return over.owner->answer_next(over) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool loop_endings::answer_next(job& over)
{
    // Each answer tries an unmount and names her processes still on the
    // disk: one a turn, so that however many requests she made wait on her
    // ending, every other request is served between two of them.
    if (over.answered < over.waiting.size()) {
        const then waiter = std::move(over.waiting[over.answered++]);
        try {
            waiter(over.outcome);
        } catch (const std::exception& e) {
            nrvl::Logger::critical("Request handler failed: %s", e.what());
        } catch (...) {
            nrvl::Logger::critical("Request handler failed: %s", "unknown exception");
        }
    }
    if (over.answered < over.waiting.size()) {
        if (over.source == 0)
            over.source = g_idle_add_full(G_PRIORITY_DEFAULT, on_answering, &over, nullptr);
        return true;
    }
    // Its source, if any, goes with the false returned to it.
    const auto found = std::find_if(m_answering.begin(), m_answering.end(),
                                    [&over](const std::unique_ptr<job>& j) { return j.get() == &over; });
    m_answering.erase(found);
    return false;
}
