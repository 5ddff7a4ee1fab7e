#pragma once

// Everything the tray knows while it runs, in one object that lives from
// before the session is set up until after the main loop has ended. Each
// part sits behind a mutex of its own and is reached through a Guard; the
// parts are only ever touched on the main loop's thread, but taking the
// guards keeps the code right should work ever move to another thread.
//
// The mutexes are not recursive. Orders of nested locking in use:
//   scene, then sources     (window handlers queue work)
//   session, then sources   (the mount request queues its next step)
//   session, then tray      (mounting with a typed password updates the menu)
// Exit takes all four at once with std::lock. event_loop::attach takes the
// sources guard itself, so it is never called while that guard is held.

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "client/dbus_client.h"
#include "notification.h"
#include "tray.h"
#include "widgets.h"

namespace nrvtray {

// A part of the state, locked for as long as the guard lives.
template <typename T>
class Guard {
public:
    Guard(std::mutex& mutex, T* value) : m_lock(mutex), m_value(value) {}
    T* get() const { return m_value; }
    T* operator->() const { return m_value; }
    T& operator*() const { return *m_value; }

private:
    std::unique_lock<std::mutex> m_lock;
    T* m_value;
};

template <typename T>
class GuardWrapper {
public:
    GuardWrapper() = default;
    GuardWrapper(const GuardWrapper&) = delete;
    GuardWrapper& operator=(const GuardWrapper&) = delete;

    Guard<T> guard() { return Guard<T>(m_mutex, &m_value); }
    // Without locking: only before the main loop runs.
    T* get() { return &m_value; }
    std::mutex& mutex() { return m_mutex; }

private:
    std::mutex m_mutex;
    T m_value{};
};

// The connection to the user's session proxy.
struct session_context {
    // 1 once the proxy holds the user's password; never cleared.
    std::int32_t secured = 0;
    std::shared_ptr<DbusClient> client;
};

// The windows the tray can show, at most one of each.
enum class widget_id : int {
    password = 1,
    unmount = 2,
};

// One value of any type, shared and type-erased; destroyed as its real type.
class uniform_type {
public:
    uniform_type() = default;
    uniform_type(uniform_type&&) noexcept = default;
    uniform_type& operator=(uniform_type&&) noexcept = default;
    uniform_type(const uniform_type&) = delete;
    uniform_type& operator=(const uniform_type&) = delete;

    template <typename T>
    static uniform_type make()
    {
        uniform_type held;
        held.m_value = std::make_shared<T>();
        held.m_type = &typeid(T);
        return held;
    }

    bool empty() const { return m_value == nullptr; }
    // The value as T, or null when it holds nothing or another type.
    template <typename T>
    T* get_if() const
    {
        return m_value != nullptr && *m_type == typeid(T) ? static_cast<T*>(m_value.get()) : nullptr;
    }
    // The value as T; std::bad_cast when it holds nothing or another type.
    template <typename T>
    T& get() const
    {
        if (T* value = get_if<T>())
            return *value;
        throw std::bad_cast();
    }

private:
    std::shared_ptr<void> m_value;
    const std::type_info* m_type = nullptr;
};

template <typename T>
uniform_type make_uniform()
{
    return uniform_type::make<T>();
}

namespace widget_env::unmount_widget {
// The countdown of the unmount window, in one-second ticks.
struct timer_context {
    std::int32_t ticks = 0;
    std::int32_t limit = 60;
};
}  // namespace widget_env::unmount_widget

// Window slots: 0 the window, 1 the countdown label, 2 the password entry.
struct WidgetContainer {
    WidgetContainer() = default;
    WidgetContainer(WidgetContainer&&) noexcept = default;
    WidgetContainer& operator=(WidgetContainer&&) noexcept = default;
    WidgetContainer(const WidgetContainer&) = delete;
    WidgetContainer& operator=(const WidgetContainer&) = delete;

    uniform_type data;
    std::unordered_map<unsigned, std::shared_ptr<WidgetTrait>> widgets;
};

// A window is on screen exactly as long as its entry is here: erasing it
// releases the last clone of its Window.
using screen_scene = std::unordered_map<widget_id, WidgetContainer>;

// The closures waiting for the main loop, by the id of their source.
using source_store = std::unordered_map<guint32, std::function<void()>>;

class AppContext {
public:
    AppContext() = default;
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;
    // The closures still waiting are dropped without running, and their
    // sources leave the main context; then the notifier, the client, the
    // windows and last the menu and icon go, in the reverse of their order
    // here.
    ~AppContext();

    GuardWrapper<tray> tray_widget;
    GuardWrapper<screen_scene> scene;
    GuardWrapper<session_context> session;
    GuardWrapper<source_store> sources;
    Notification notifier;
};

namespace event_loop {

inline constexpr int default_priority = 0;
// The closures that carry a typed password.
inline constexpr int password_priority = 100;

// Queues the closure to run once on the default main context, at the GLib
// priority given. Main thread only; never with the sources guard held.
void attach(AppContext& app, int priority, std::function<void()>&& closure);
void attach(AppContext& app, std::function<void()>&& closure);

}  // namespace event_loop

}  // namespace nrvtray
