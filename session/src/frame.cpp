/*
 * Builds and parses transfer frames made of 32-bit little-endian words. A short frame holds
 * header, phase, status and a CRC-32 of its first 12 bytes. A long frame adds a payload length and
 * the payload, then a CRC-32 of everything before it. Overloads without a status write the unset
 * status word. deserialize tells the forms apart by size alone and reports malformed or failing
 * frames through ec with an empty packet.
 */
#include "session/frame.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "session/crc32.h"
#include "session/transfer_error.h"
#include "session/transfer_words.h"

namespace {

void store_le32(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

std::uint32_t load_le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

bytes write_short(unsigned header, unsigned phase, unsigned status)
{
    bytes out(16);
    store_le32(out.data(), header);
    store_le32(out.data() + 4, phase);
    store_le32(out.data() + 8, status);
    store_le32(out.data() + 12, crc32(out.data(), 12, 0, 256));
    return out;
}

bytes write_long(unsigned header, unsigned phase, unsigned status, const bytes& payload)
{
    // Payloads beyond 4 GiB cannot be described by the length field; the bus
    // refuses far smaller messages anyway, so such a frame is never built.
    const auto n = static_cast<std::uint32_t>(payload.size());
    // For a 5-byte payload the frame is 25 bytes: fields at 0 to 15, payload at 16 to 20, CRC at
    // 21 to 24.
    bytes out(20 + std::size_t(n));
    store_le32(out.data(), header);
    store_le32(out.data() + 4, phase);
    store_le32(out.data() + 8, status);
    store_le32(out.data() + 12, n);
    if (n != 0)
        std::memcpy(out.data() + 16, payload.data(), n);
    store_le32(out.data() + 16 + n, crc32(out.data(), 16 + std::size_t(n), 0, 256));
    return out;
}

}  // namespace

bytes serialize(unsigned header, unsigned phase)
{
    return write_short(header, phase, word(transfer_protocol_status::unset));
}

bytes serialize(unsigned header, unsigned phase, unsigned status)
{
    return write_short(header, phase, status);
}

bytes serialize(unsigned header, unsigned phase, const bytes& payload)
{
    return write_long(header, phase, word(transfer_protocol_status::unset), payload);
}

bytes serialize(unsigned header, unsigned phase, unsigned status, const bytes& payload)
{
    return write_long(header, phase, status, payload);
}

// Reads the stored CRC from the four bytes right after length, so the buffer must extend that far.
bool corrupted(const unsigned char* data, unsigned long length)
{
    if (data == nullptr)
        return true;
    return load_le32(data + length) != crc32(data, length, 0, 256);
}

packet deserialize(const bytes& frame, std::error_code& ec)
{
    if (frame.size() < 16) {
        ec = transfer_error::bad_data_format;
        return {};
    }
    const unsigned char* d = frame.data();
    const unsigned header = load_le32(d);
    const unsigned phase = load_le32(d + 4);
    const unsigned status = load_le32(d + 8);
    // A long frame is at least 20 bytes, so exactly 16 means short; sizes 17 to 19 fall through
    // and fail the length check below.
    if (frame.size() == 16) {
        if (corrupted(d, 12)) {
            ec = transfer_error::data_corrupted;
            return {};
        }
        return packet(header, phase, status);
    }
    // Held in 64 bits so 20 + n cannot wrap for a length near 4 GiB; any bytes past the CRC are
    // ignored.
    const std::uint64_t n = load_le32(d + 12);
    if (20 + n > frame.size()) {
        ec = transfer_error::bad_data_format;
        return {};
    }
    if (corrupted(d, 16 + n)) {
        ec = transfer_error::data_corrupted;
        return {};
    }
    return packet(header, phase, status, bytes(d + 16, d + 16 + n));
}
