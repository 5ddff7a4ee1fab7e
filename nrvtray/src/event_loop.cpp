// Handlers of GTK signals do not do the work themselves: they queue a
// closure, and a source of the tray's own type runs it once on the main loop
// a little later. The closure waits in the source store under its source's
// id; the source finds it there when dispatched, takes it out (leaving the
// entry empty) and runs it with no guard held; when the main context frees
// the source, its entry goes. So a closure runs at most once, a closure
// queued by a running one waits for a later iteration, and closures still
// waiting when the tray ends are dropped with the store.

#include <exception>
#include <vector>

#include "app_context.h"

namespace nrvtray {

namespace {

struct event_source {
    GSource base;
    guint32 id;
    AppContext* app;
};

gboolean prepare(GSource*, gint* timeout)
{
    *timeout = 0;
    return TRUE;
}

gboolean check(GSource*)
{
    return TRUE;
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer)
{
    auto* event = reinterpret_cast<event_source*>(source);
    std::function<void()> closure;
    {
        auto store = event->app->sources.guard();
        const auto found = store->find(event->id);
        if (found != store->end())
            closure = std::move(found->second);
    }
    // No exception may cross into GLib; a closure that throws has done what
    // it could.
    try {
        if (closure)
            closure();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

void finalize(GSource* source)
{
    auto* event = reinterpret_cast<event_source*>(source);
    std::function<void()> dropped;
    {
        auto store = event->app->sources.guard();
        const auto found = store->find(event->id);
        if (found == store->end())
            return;
        dropped = std::move(found->second);
        store->erase(found);
    }
    // What the closure holds is released outside the guard: it may queue
    // or drop more.
}

GSourceFuncs event_source_funcs = {prepare, check, dispatch, finalize, nullptr, nullptr};

}  // namespace

AppContext::~AppContext()
{
    // A waiting source points at this object: it leaves the main context
    // now, or a later iteration would run it on freed state.
    std::vector<guint32> waiting;
    {
        auto store = sources.guard();
        for (const auto& [id, closure] : *store)
            waiting.push_back(id);
    }
    for (const guint32 id : waiting) {
        if (GSource* source = g_main_context_find_source_by_id(nullptr, id))
            g_source_destroy(source);
    }
}

namespace event_loop {

void attach(AppContext& app, int priority, std::function<void()>&& closure)
{
    GSource* source = g_source_new(&event_source_funcs, sizeof(event_source));
    auto* event = reinterpret_cast<event_source*>(source);
    event->app = &app;
    event->id = 0;
    g_source_set_priority(source, priority);
    // Held across the attach, so that even a loop running on another thread
    // could not dispatch the source before its closure is in the store.
    auto store = app.sources.guard();
    event->id = g_source_attach(source, nullptr);
    // The main context owns the source from here and frees it after its one
    // dispatch.
    g_source_unref(source);
    store->emplace(event->id, std::move(closure));
}

void attach(AppContext& app, std::function<void()>&& closure)
{
    attach(app, default_priority, std::move(closure));
}

}  // namespace event_loop

}  // namespace nrvtray
