#pragma once

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace foundation {

// Scope guard: calls the callable once, with the held arguments, when it is
// destroyed. Arguments given as lvalues are held by reference (the call
// sees their value at that moment), rvalues by value.
template <typename F, typename... Args>
class Defer {
public:
    template <typename G, typename... A>
    explicit Defer(G&& fn, A&&... args) : m_fn(std::forward<G>(fn)), m_args(std::forward<A>(args)...)
    {}

    Defer(const Defer&) = delete;
    Defer& operator=(const Defer&) = delete;
    Defer(Defer&&) = delete;
    Defer& operator=(Defer&&) = delete;

    ~Defer() { std::apply(m_fn, m_args); }

private:
    F m_fn;
    std::tuple<Args...> m_args;
};

template <typename F, typename... Args>
[[nodiscard]] Defer<std::decay_t<F>, Args...> make_deferred(F&& fn, Args&&... args)
{
    return Defer<std::decay_t<F>, Args...>(std::forward<F>(fn), std::forward<Args>(args)...);
}

}  // namespace foundation
