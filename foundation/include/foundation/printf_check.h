/*
 * Walks a printf format at compile time and matches each conversion against the next argument's
 * kind and promoted size. describe<T> turns an argument type into an arg record as default
 * argument promotion would pass it. check scans the format and consumes those records in order
 * through its take helper. Any mismatch, wrong count or unknown conversion reaches format_error,
 * which is not constexpr, so the consteval evaluation fails and compilation stops.
 */
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

// Compile-time check of a printf format against the types of its arguments,
// for the forwarding templates of the logger: the format must be a literal
// and every conversion must take an argument of a fitting kind and width.
namespace foundation::printf_check {

// other covers scoped enums, class types and anything else no conversion accepts.
enum class kind { signed_int, unsigned_int, floating, c_string, pointer, other };

struct arg {
    kind k;
    std::size_t size;
};

template <typename T>
consteval arg describe()
{
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        return {kind::signed_int, sizeof(int)};  // promoted to int
    } else if constexpr (std::is_enum_v<U> && std::is_convertible_v<U, int>) {
        return describe<std::underlying_type_t<U>>();  // unscoped: promotes
    } else if constexpr (std::is_enum_v<U>) {
        // A scoped enum does not promote, so every conversion rejects it.
        return {kind::other, sizeof(U)};
    } else if constexpr (std::is_integral_v<U>) {
        // char and short promote to int.
        constexpr std::size_t size = sizeof(U) < sizeof(int) ? sizeof(int) : sizeof(U);
        // Types narrower than int promote to signed int even when unsigned, so unsigned short is
        // recorded as signed_int of sizeof(int).
        if constexpr (sizeof(U) < sizeof(int) || std::is_signed_v<U>) {
            return {kind::signed_int, size};
        } else {
            return {kind::unsigned_int, size};
        }
    } else if constexpr (std::is_floating_point_v<U>) {
        // float promotes to double, so a float matches %f exactly as a double does; long double
        // keeps its own size and needs L.
        return {kind::floating, sizeof(U) == sizeof(float) ? sizeof(double) : sizeof(U)};
    } else if constexpr (std::is_same_v<std::decay_t<U>, const char*> || std::is_same_v<std::decay_t<U>, char*>) {
        // Arrays decay here, so a char[8] literal counts as c_string; the recorded size is the
        // array's, which no check reads.
        return {kind::c_string, sizeof(U)};
    } else if constexpr (std::is_pointer_v<std::decay_t<U>> || std::is_null_pointer_v<U>) {
        return {kind::pointer, sizeof(void*)};
    } else {
        return {kind::other, sizeof(U)};
    }
}

// Not constexpr: reaching it during constant evaluation is the diagnostic.
void format_error(const char* reason);

consteval bool is_flag(char c)
{
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}

consteval void check(std::string_view fmt, const arg* args, std::size_t count)
{
    std::size_t next = 0;
    // Asking for an argument past count is itself the compile-time error.
    auto take = [&]() -> arg {
        if (next >= count) {
            format_error("too few arguments for the format");
        }
        return args[next++];
    };
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            continue;
        }
        if (++i >= fmt.size()) {
            format_error("format ends in a lone '%'");
        }
        // "%%" prints a percent sign and takes no argument.
        if (fmt[i] == '%') {
            continue;
        }
        while (i < fmt.size() && is_flag(fmt[i])) {
            ++i;
        }
        // Width and precision; "*" takes an int argument.
        for (int part = 0; part < 2 && i < fmt.size(); ++part) {
            // The second pass is the precision, entered only after '.'; "%-*.*s" takes int, int,
            // then text.
            if (part == 1) {
                if (fmt[i] != '.') {
                    break;
                }
                ++i;
            }
            if (i < fmt.size() && fmt[i] == '*') {
                arg a = take();
                if (a.k != kind::signed_int || a.size != sizeof(int)) {
                    format_error("'*' needs an int argument");
                }
                ++i;
            } else {
                while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
                    ++i;
                }
            }
        }
        // h and hh only mark narrowing: the value still arrives promoted to int.
        std::size_t width = sizeof(int);
        bool narrow = false;
        if (i < fmt.size() && fmt[i] == 'h') {
            narrow = true;
            ++i;
            if (i < fmt.size() && fmt[i] == 'h') {
                ++i;
            }
        } else if (i < fmt.size() && fmt[i] == 'l') {
            width = sizeof(long);
            ++i;
            if (i < fmt.size() && fmt[i] == 'l') {
                width = sizeof(long long);
                ++i;
            }
        } else if (i < fmt.size() && (fmt[i] == 'z' || fmt[i] == 'j' || fmt[i] == 't')) {
            // z, j and t all demand an argument of long's width.
            width = sizeof(long);
            ++i;
        } else if (i < fmt.size() && fmt[i] == 'L') {
            width = sizeof(long double);
            ++i;
        }
        if (i >= fmt.size()) {
            format_error("incomplete conversion");
        }
        const char c = fmt[i];
        arg a{};
        switch (c) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'c':
            a = take();
            if (a.k != kind::signed_int && a.k != kind::unsigned_int) {
                format_error("integer conversion with a non-integer argument");
            }
            // With h or hh the argument must be int-sized whatever it was declared: %hd with a
            // short passes, with a long long fails.
            if (narrow ? a.size != sizeof(int) : a.size != width) {
                format_error("integer conversion with an argument of another width");
            }
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            a = take();
            // Only the L length asks for long double; with any other length the argument must be
            // double-sized.
            if (a.k != kind::floating ||
                a.size != (width == sizeof(long double) ? sizeof(long double) : sizeof(double))) {
                format_error("floating conversion with an argument of another type");
            }
            break;
        case 's':
            a = take();
            if (a.k != kind::c_string) {
                format_error("%s with an argument that is not text");
            }
            break;
        case 'p':
            a = take();
            // A char pointer is accepted by %p as well as by %s.
            if (a.k != kind::pointer && a.k != kind::c_string) {
                format_error("%p with an argument that is not a pointer");
            }
            break;
        // %m prints the text for errno and consumes no argument.
        case 'm':
            break;
        default:
            format_error("unsupported conversion");
        }
    }
    // Leftover arguments fail too, so every argument must be used by some conversion.
    if (next != count) {
        format_error("more arguments than conversions");
    }
}

}  // namespace foundation::printf_check
