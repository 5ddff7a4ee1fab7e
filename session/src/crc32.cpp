/*
 * Computes the reflected CRC-32 with polynomial 0xEDB88320, taking sixteen bytes per step through
 * sixteen lookup tables built once at compile time. crc32 inverts both the incoming value and the
 * result. Passing one call's result as previous therefore continues the checksum over the next
 * chunk, and previous 0 starts a fresh one.
 */
#include "session/crc32.h"

#include <cstring>

namespace {

constexpr crc32_table build_tables()
{
    crc32_table t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        t[0][i] = c;
    }
    // Table k gives the effect of a byte followed by k zero bytes: one more byte shift of table
    // k-1, folded through table 0.
    for (std::size_t k = 1; k < 16; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr crc32_table tables = build_tables();

inline std::uint32_t load_le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

const crc32_table& crc32_lookup()
{
    return tables;
}

std::uint32_t crc32(const void* data, unsigned long length, std::uint32_t previous, unsigned long prefetch)
{
    std::uint32_t crc = ~previous;
    const auto* p = static_cast<const unsigned char*>(data);
    const auto& t = tables;
    // The fast path needs prefetch + 64 bytes left. With the prefetch of 256 that frames use,
    // inputs under 320 bytes go byte by byte.
    while (length >= prefetch + 64) {
        __builtin_prefetch(p + prefetch);
        for (int unroll = 0; unroll < 4; ++unroll) {
            const std::uint32_t one = load_le32(p) ^ crc;
            const std::uint32_t two = load_le32(p + 4);
            const std::uint32_t three = load_le32(p + 8);
            const std::uint32_t four = load_le32(p + 12);
            crc = t[0][(four >> 24) & 0xFF] ^ t[1][(four >> 16) & 0xFF] ^ t[2][(four >> 8) & 0xFF] ^ t[3][four & 0xFF] ^
                  t[4][(three >> 24) & 0xFF] ^ t[5][(three >> 16) & 0xFF] ^ t[6][(three >> 8) & 0xFF] ^
                  t[7][three & 0xFF] ^ t[8][(two >> 24) & 0xFF] ^ t[9][(two >> 16) & 0xFF] ^ t[10][(two >> 8) & 0xFF] ^
                  t[11][two & 0xFF] ^ t[12][(one >> 24) & 0xFF] ^ t[13][(one >> 16) & 0xFF] ^ t[14][(one >> 8) & 0xFF] ^
                  t[15][one & 0xFF];
            p += 16;
        }
        length -= 64;
    }
    while (length-- != 0)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return ~crc;
}
