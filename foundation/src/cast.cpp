/*
 * Converts between text types and byte vectors. Narrow strings and raw buffers are copied byte for
 * byte, while wide strings are packed as four little-endian bytes per wchar_t and unpacked the
 * same way. Conversion between UTF-8 std::string and std::wstring goes through GLib's UTF-16
 * converters, one wchar_t per UTF-16 unit. convert_runs splits the text at NULs so that embedded
 * NULs survive. Invalid input makes the UTF converters throw std::range_error.
 */
#include "foundation/cast.h"

#include <glib.h>

#include <memory>
#include <stdexcept>

namespace cast {

std::vector<uint8_t> to_vector(const std::string& text)
{
    return {text.begin(), text.end()};
}

// A null pointer gives an empty vector; otherwise the bytes up to, but not including, the
// terminating NUL are copied.
std::vector<uint8_t> to_vector(const char* text)
{
    if (text == nullptr) {
        return {};
    }
    return to_vector(text, std::strlen(text));
}

std::vector<uint8_t> to_vector(const void* data, std::size_t length)
{
    // Null data yields an empty vector even with a nonzero length, so the pointer is never read.
    if (data == nullptr || length == 0) {
        return {};
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    return {bytes, bytes + length};
}

std::vector<uint8_t> to_vector(const std::wstring& text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() * 4);
    // Each wchar_t becomes four bytes, least significant first, whatever the width of wchar_t:
    // L"A" gives 41 00 00 00.
    for (wchar_t c : text) {
        const auto bits = static_cast<uint32_t>(c);
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        }
    }
    return out;
}

std::string to_string(const std::vector<uint8_t>& item)
{
    return {item.begin(), item.end()};
}

std::wstring to_wstring(const std::vector<uint8_t>& item)
{
    std::wstring out;
    out.reserve(item.size() / 4);
    // Reverses the wide packing above. Trailing bytes that do not fill a group of four are
    // dropped, so a 6-byte vector gives one character.
    for (std::size_t i = 0; i + 4 <= item.size(); i += 4) {
        const uint32_t bits = static_cast<uint32_t>(item[i]) | static_cast<uint32_t>(item[i + 1]) << 8 |
                              static_cast<uint32_t>(item[i + 2]) << 16 | static_cast<uint32_t>(item[i + 3]) << 24;
        out.push_back(static_cast<wchar_t>(bits));
    }
    return out;
}

namespace {

// Lets std::unique_ptr release GLib-allocated buffers with g_free.
struct g_deleter {
    void operator()(void* p) const noexcept { g_free(p); }
};

// GLib's converters stop at a NUL; a text may hold NULs, so each run
// between them is converted on its own and the NULs are kept.
template <typename In, typename Out, typename Convert>
Out convert_runs(const In& in, Convert convert)
{
    Out out;
    std::size_t start = 0;
    while (true) {
        std::size_t nul = in.find(typename In::value_type{0}, start);
        std::size_t end = nul == In::npos ? in.size() : nul;
        // For "a\0b" this converts "a", appends a NUL, then converts "b". Empty runs, such as
        // between adjacent NULs or after a trailing NUL, are not passed to convert, and an empty
        // input returns an empty result.
        if (end > start) {
            convert(in.data() + start, end - start, out);
        }
        if (nul == In::npos) {
            break;
        }
        out.push_back(typename Out::value_type{0});
        start = nul + 1;
    }
    return out;
}

}  // namespace

std::wstring to_wstring(const std::string& utf8)
{
    // Each UTF-16 code unit becomes one wchar_t, so a character outside the Basic Multilingual
    // Plane takes two elements as a surrogate pair.
    return convert_runs<std::string, std::wstring>(utf8, [](const char* data, std::size_t length, std::wstring& out) {
        glong written = 0;
        GError* error = nullptr;
        std::unique_ptr<gunichar2, g_deleter> units(
            g_utf8_to_utf16(data, static_cast<glong>(length), nullptr, &written, &error));
        // GLib returns null and sets error on invalid input; the error is freed before the throw.
        if (!units) {
            g_clear_error(&error);
            throw std::range_error("text is not valid UTF-8");
        }
        for (glong i = 0; i < written; ++i) {
            out.push_back(static_cast<wchar_t>(units.get()[i]));
        }
    });
}

std::string to_string(const std::wstring& utf16)
{
    return convert_runs<std::wstring, std::string>(
        utf16, [](const wchar_t* data, std::size_t length, std::string& out) {
            std::vector<gunichar2> units;
            units.reserve(length);
            for (std::size_t i = 0; i < length; ++i) {
                const auto c = static_cast<uint32_t>(data[i]);
                // Values above 0xFFFF cannot be a UTF-16 unit, so wide text holding full code
                // points beyond that range is rejected instead of being cut down.
                if (c > 0xFFFF) {
                    throw std::range_error("wide text holds a value that is no UTF-16 unit");
                }
                units.push_back(static_cast<gunichar2>(c));
            }
            glong written = 0;
            GError* error = nullptr;
            std::unique_ptr<char, g_deleter> text(
                g_utf16_to_utf8(units.data(), static_cast<glong>(units.size()), nullptr, &written, &error));
            // GLib rejects unit sequences that are not valid UTF-16, such as an unpaired
            // surrogate, by returning null.
            if (!text) {
                g_clear_error(&error);
                throw std::range_error("wide text is not valid UTF-16");
            }
            // written excludes GLib's terminating NUL, so only the converted bytes are appended.
            out.append(text.get(), static_cast<std::size_t>(written));
        });
}

}  // namespace cast
