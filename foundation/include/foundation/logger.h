#pragma once

#include <glib.h>

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/printf_check.h"

namespace nrvl {

namespace detail {

// What a logged argument becomes for the format: text gives its C string,
// anything else passes unchanged.
inline const char* forward(const std::string& text)
{
    return text.c_str();
}
template <typename T>
requires(!std::is_same_v<std::remove_cvref_t<T>, std::string>) T && forward(T&& value)
{
    return std::forward<T>(value);
}

template <typename T>
using forwarded_t = decltype(forward(std::declval<T>()));

// A printf format that must be a literal fitting the argument types;
// checked while compiling.
template <typename... A>
struct format_string {
    const char* text;

    consteval format_string(const char* literal) : text(literal)
    {
        constexpr std::array<foundation::printf_check::arg, sizeof...(A)> args{
            foundation::printf_check::describe<forwarded_t<A>>()...};
        foundation::printf_check::check(std::string_view(literal), args.data(), args.size());
    }
};

}  // namespace detail

// Levelled printf-style logging through GLib under one domain per process.
// An error-level entry reaches the writer with the error priority and then
// returns: logging never ends the process.
class Logger {
public:
    static std::string m_domain;

    // Sets the domain; a null pointer keeps the previous one.
    static void init(const char* domain);

    // Makes GLib's journal writer the writer of every entry of the process.
    static void set_journald();

    // Makes func the writer of every entry of the process. GLib takes a
    // writer once per process: later calls change nothing and return false.
    static bool set_writer(GLogWriterFunc func, gpointer user_data);

    // The format reaching emit is no literal any more, but it was checked as
    // one against these very argument types by format_string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    template <typename... A>
    static void error(detail::format_string<std::type_identity_t<A>...> format, A&&... args)
    {
        emit(G_LOG_LEVEL_ERROR, format.text, forward(std::forward<A>(args))...);
    }
    template <typename... A>
    static void critical(detail::format_string<std::type_identity_t<A>...> format, A&&... args)
    {
        emit(G_LOG_LEVEL_CRITICAL, format.text, forward(std::forward<A>(args))...);
    }
    template <typename... A>
    static void warning(detail::format_string<std::type_identity_t<A>...> format, A&&... args)
    {
        emit(G_LOG_LEVEL_WARNING, format.text, forward(std::forward<A>(args))...);
    }
    template <typename... A>
    static void info(detail::format_string<std::type_identity_t<A>...> format, A&&... args)
    {
        emit(G_LOG_LEVEL_INFO, format.text, forward(std::forward<A>(args))...);
    }
#pragma GCC diagnostic pop

    template <typename T>
    static decltype(auto) forward(T&& value)
    {
        return detail::forward(std::forward<T>(value));
    }

private:
    // The C-variadic shim every level goes through; the format was checked
    // against the argument types where the level function was called.
    static void emit(GLogLevelFlags level, const char* format, ...) G_GNUC_PRINTF(2, 3);
};

}  // namespace nrvl
