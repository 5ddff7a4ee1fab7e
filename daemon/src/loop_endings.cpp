#include "loop_endings.h"

#include <glib-unix.h>

#include <exception>

#include "foundation/logger.h"

loop_endings::~loop_endings()
{
    for (auto& [key, running] : m_jobs) {
        if (running->source != 0)
            g_source_remove(running->source);
    }
}

void loop_endings::run(std::uint64_t id, const std::string& login, const std::string& device, uid_t owner, then done)
{
    const auto key = std::make_pair(id, login);
    auto found = m_jobs.find(key);
    if (found == m_jobs.end()) {
        auto fresh = std::make_unique<job>();
        fresh->owner = this;
        fresh->key = key;
        fresh->ending = std::make_unique<sys::process_ending>(device, owner);
        // The ending's descriptor turns readable whenever a step is due,
        // also once it is over.
        fresh->source = g_unix_fd_add(fresh->ending->fd(), G_IO_IN, on_ready, fresh.get());
        found = m_jobs.emplace(key, std::move(fresh)).first;
    }
    found->second->waiting.push_back(std::move(done));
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
    auto found = m_jobs.find(done.key);
    std::unique_ptr<job> over = std::move(found->second);
    m_jobs.erase(found);
    sys::ending_outcome outcome = over->ending->outcome();
    if (over->failed) {
        // Not every process was looked at: the disk counts as busy.
        outcome.cut_short = true;
        outcome.error = std::make_error_code(std::errc::not_enough_memory);
    }
    for (then& waiter : over->waiting) {
        try {
            waiter(outcome);
        } catch (const std::exception& e) {
            nrvl::Logger::critical("Request handler failed: %s", e.what());
        } catch (...) {
            nrvl::Logger::critical("Request handler failed: %s", "unknown exception");
        }
    }
}
