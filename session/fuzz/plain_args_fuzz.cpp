// The plain-argument reader on any argument list a peer can send: words and
// the byte array are read by type, never by trust, and the result follows
// the reading rule (up to three leading UINT32 words, then one byte array).
// Random bytes seldom make a whole wire message, so the input mostly
// describes the arguments to build (words, signed words, texts, byte
// arrays, arrays of other types, variants, structures, in any order); an
// input that starts with a byte of 0 goes to the library's own message
// reader instead.
#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "session/bus_names.h"
#include "session/network_protocol.h"

namespace {

class input {
public:
    input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    std::uint8_t byte() { return empty() ? 0 : m_data[m_at++]; }
    std::uint32_t word()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | byte();
        return v;
    }
    bytes take(std::size_t n)
    {
        const std::size_t left = empty() ? 0 : m_size - m_at;
        n = n < left ? n : left;
        bytes out(m_data + m_at, m_data + m_at + n);
        m_at += n;
        return out;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// What one appended argument is, as far as the reading rule cares.
struct argument {
    enum kind { word, byte_array, other } what;
    std::uint32_t value = 0;
    bytes data;
};

void read_demarshalled(const std::uint8_t* data, std::size_t size)
{
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* message = dbus_message_demarshal(reinterpret_cast<const char*>(data), static_cast<int>(size), &error);
    dbus_error_free(&error);
    if (message == nullptr)
        return;
    network_protocol net;
    net.set_message(message);
    std::error_code ec;
    (void)net.receive_total(ec);
    (void)net.receive(ec);
    net.set_message(nullptr);
    dbus_message_unref(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 0 && data[0] == 0) {
        read_demarshalled(data + 1, size - 1);
        return 0;
    }
    input in(data, size);
    DBusMessage* message = dbus_message_new_method_call(dbus::bus::server, "/p", "i.f", "M");
    if (message == nullptr)
        return 0;
    std::vector<argument> model;
    for (int count = 0; count < 12 && !in.empty(); ++count) {
        // A fresh append position each time: the byte arrays are appended
        // by the layer itself, past any iterator made before.
        DBusMessageIter iter;
        dbus_message_iter_init_append(message, &iter);
        std::error_code ec;
        switch (in.byte() % 7) {
        case 0: {
            dbus_uint32_t v = in.word();
            dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &v);
            model.push_back({argument::word, v, {}});
            break;
        }
        case 1: {
            dbus_int32_t v = static_cast<dbus_int32_t>(in.word());
            dbus_message_iter_append_basic(&iter, DBUS_TYPE_INT32, &v);
            model.push_back({argument::other, 0, {}});
            break;
        }
        case 2: {
            bytes b = in.take(in.byte());
            if (network_protocol::append(message, b, ec))
                model.push_back({argument::byte_array, 0, std::move(b)});
            break;
        }
        case 3: {
            const bytes b = in.take(in.byte());
            const std::string text(b.begin(), b.end());
            if (!dbus_validate_utf8(text.c_str(), nullptr))
                break;
            const char* p = text.c_str();
            dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &p);
            model.push_back({argument::other, 0, {}});
            break;
        }
        case 4: {
            // An array of words looks like a frame to nobody.
            DBusMessageIter array;
            dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, DBUS_TYPE_UINT32_AS_STRING, &array);
            for (int n = in.byte() % 8; n > 0; --n) {
                dbus_uint32_t v = in.word();
                dbus_message_iter_append_basic(&array, DBUS_TYPE_UINT32, &v);
            }
            dbus_message_iter_close_container(&iter, &array);
            model.push_back({argument::other, 0, {}});
            break;
        }
        case 5: {
            DBusMessageIter array;
            dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "ay", &array);
            for (int n = in.byte() % 4; n > 0; --n) {
                const bytes b = in.take(in.byte() % 32);
                DBusMessageIter inner;
                dbus_message_iter_open_container(&array, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &inner);
                const unsigned char* p = b.data();
                dbus_message_iter_append_fixed_array(&inner, DBUS_TYPE_BYTE, &p, static_cast<int>(b.size()));
                dbus_message_iter_close_container(&array, &inner);
            }
            dbus_message_iter_close_container(&iter, &array);
            model.push_back({argument::other, 0, {}});
            break;
        }
        default: {
            // A word inside a variant or a structure is not a word of the
            // frame.
            const bool variant = in.byte() % 2 == 0;
            DBusMessageIter inner;
            dbus_message_iter_open_container(&iter, variant ? DBUS_TYPE_VARIANT : DBUS_TYPE_STRUCT,
                                             variant ? DBUS_TYPE_UINT32_AS_STRING : nullptr, &inner);
            dbus_uint32_t v = in.word();
            dbus_message_iter_append_basic(&inner, DBUS_TYPE_UINT32, &v);
            dbus_message_iter_close_container(&iter, &inner);
            model.push_back({argument::other, 0, {}});
            break;
        }
        }
    }

    // The reading rule, worked out on the model.
    std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bytes> expected{0, 0, 0, {}};
    std::size_t at = 0;
    std::uint32_t* words[] = {&std::get<0>(expected), &std::get<1>(expected), &std::get<2>(expected)};
    for (auto* w : words)
        if (at < model.size() && model[at].what == argument::word)
            *w = model[at++].value;
    if (at < model.size() && model[at].what == argument::byte_array)
        std::get<3>(expected) = model[at].data;
    const bytes first = !model.empty() && model[0].what == argument::byte_array ? model[0].data : bytes();

    network_protocol net;
    net.set_message(message);
    std::error_code ec;
    const auto total = net.receive_total(ec);
    if (model.empty() != static_cast<bool>(ec))
        std::abort();
    if (total != expected)
        std::abort();
    ec.clear();
    if (net.receive(ec) != first)
        std::abort();
    net.set_message(nullptr);
    dbus_message_unref(message);
    return 0;
}
