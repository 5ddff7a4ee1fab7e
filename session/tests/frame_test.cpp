/*
 * Tests the CRC-32 routine, the frame writer and reader, the numeric values of the transfer words,
 * the transfer protocol's parse and check calls, and the transfer error category. A bitwise
 * reference CRC and little-endian byte helpers compute expected values without relying on the code
 * under test. Frames are built with serialize and read back with deserialize, sometimes after
 * bytes are altered to force each error code.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "session/crc32.h"
#include "session/frame.h"
#include "session/transfer_error.h"
#include "session/transfer_protocol.h"
#include "session/transfer_words.h"

namespace {

// Standard reflected CRC-32, one bit at a time: start from all ones, invert at the end. The mask
// 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is XORed
// in only then.
std::uint32_t reference_crc(const unsigned char* p, std::size_t n)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Reads four bytes little-endian starting at the given offset; the caller must keep at + 3 inside
// the buffer.
std::uint32_t le32(const bytes& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// Overwrites four existing bytes in little-endian order and never grows the buffer.
void put32(bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

TEST(Crc32, MatchesTheStandardCheckValueAndABitwiseReference)
{
    const char check[] = "123456789";
    EXPECT_EQ(crc32(check, 9), 0xCBF43926u);
    // With zero bytes the start value and the final inversion cancel out, giving 0.
    EXPECT_EQ(crc32(check, 0), 0u);

    std::mt19937 gen(7);
    bytes data(5000);
    for (auto& b : data)
        b = static_cast<unsigned char>(gen());
    // Lengths around the 64-byte blocks and the read-ahead distance.
    for (std::size_t n : {1u, 15u, 16u, 63u, 64u, 319u, 320u, 321u, 1000u, 5000u})
        EXPECT_EQ(crc32(data.data(), n, 0, 256), reference_crc(data.data(), n)) << n;
    // Continuing from a previous value gives the CRC of the whole.
    const std::uint32_t part = crc32(data.data(), 700);
    // Splitting at 700 and starting the second call from the first call's CRC must equal one pass
    // over all 5000 bytes.
    EXPECT_EQ(crc32(data.data() + 700, 4300, part), reference_crc(data.data(), 5000));
}

TEST(Crc32, TablesFollowTheSlicingRule)
{
    const auto& t = crc32_lookup();
    // 0x77073096 is the standard table entry for byte value 1.
    EXPECT_EQ(t[0][1], 0x77073096u);
    // Each table k+1 extends table k by one more zero byte: shift right by 8, then fold the
    // dropped low byte through table 0. A step of 37 samples seven indices per table, from 0 to
    // 222.
    for (std::size_t k = 0; k + 1 < 16; ++k)
        for (std::size_t i = 0; i < 256; i += 37)
            EXPECT_EQ(t[k + 1][i], (t[k][i] >> 8) ^ t[0][t[k][i] & 0xFF]);
}

TEST(Frame, WritersProduceTheGoldenLayout)
{
    // The short form is three words (header, phase, status, with status defaulting to 4) and then
    // a CRC over those 12 bytes, for 16 bytes in all.
    const bytes shortf = serialize(64, 8);
    ASSERT_EQ(shortf.size(), 16u);
    const bytes expect_head{64, 0, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_TRUE(std::equal(expect_head.begin(), expect_head.end(), shortf.begin()));
    EXPECT_EQ(le32(shortf, 12), reference_crc(shortf.data(), 12));

    // An explicit third argument replaces the default status of 4.
    const bytes with_status = serialize(16, 64, 2u);
    EXPECT_EQ(le32(with_status, 8), 2u);

    // An empty payload still gives the long form.
    const bytes empty = serialize(1, 128, bytes{});
    // Four words plus the CRC: 16 + 0 + 4 = 20 bytes.
    ASSERT_EQ(empty.size(), 20u);
    EXPECT_EQ(le32(empty, 0), 1u);
    EXPECT_EQ(le32(empty, 4), 128u);
    EXPECT_EQ(le32(empty, 8), 4u);
    EXPECT_EQ(le32(empty, 12), 0u);
    EXPECT_EQ(le32(empty, 16), reference_crc(empty.data(), 16));

    const bytes full = serialize(1, 16, 7u, bytes{0xAA, 0xBB, 0xCC});
    const bytes golden{1, 0, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC};
    // 16 bytes of words, 3 payload bytes and a 4-byte CRC over bytes 0 to 18 make 23.
    ASSERT_EQ(full.size(), 23u);
    EXPECT_TRUE(std::equal(golden.begin(), golden.end(), full.begin()));
    EXPECT_EQ(le32(full, 19), reference_crc(full.data(), 19));
}

TEST(Frame, ReaderRoundTripsAndIgnoresCipherPadding)
{
    std::error_code ec;
    packet p = deserialize(serialize(512, 4), ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(p.header(), 512u);
    EXPECT_EQ(p.phase(), 4u);
    // A short frame reads back with its default status of 4 and no payload.
    EXPECT_EQ(p.status(), 4u);
    EXPECT_TRUE(p.payload().empty());

    bytes padded = serialize(1, 128, 4u, bytes{1, 2, 3, 4, 5});
    ASSERT_EQ(padded.size(), 25u);
    // 16 + 5 + 4 = 25 bytes, padded out to 32. The reader goes by the length word, so the 7 filler
    // bytes are never read as payload.
    padded.resize(32, 0xEE);
    p = deserialize(padded, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(p.payload(), (bytes{1, 2, 3, 4, 5}));

    p = deserialize(serialize(1, 128, bytes{}), ec);
    EXPECT_FALSE(ec);
    // An empty long-form payload is still a valid packet.
    EXPECT_TRUE(p);
    EXPECT_TRUE(p.payload().empty());
}

TEST(Frame, MalformedFramesGiveTheirTransferCodes)
{
    // 16 bytes of words, 4 payload bytes and a 4-byte CRC: 24 bytes.
    const bytes good_long = serialize(1, 16, bytes{9, 9, 9, 9});
    bytes flipped_short = serialize(4, 4);
    // Byte 5 lies in the phase word, so the stored CRC no longer matches.
    flipped_short[5] ^= 0x01;
    bytes flipped_long = good_long;
    // Payload starts at byte 16, so byte 17 is inside it.
    flipped_long[17] ^= 0x80;
    bytes lying = good_long;
    // Claims 5 payload bytes where 4 exist; 16 + 5 + 4 = 25 is more than 24, so this is a format
    // error and not corruption.
    put32(lying, 12, 5);
    bytes huge = good_long;
    put32(huge, 12, 0xFFFFFFFFu);
    bytes just_past = good_long;
    // 23 bytes: the CRC is missing its last byte.
    just_past.pop_back();

    struct row {
        const char* what;
        bytes frame;
        transfer_error code;
    };
    const row rows[] = {
        {"empty", {}, transfer_error::bad_data_format},
        {"15 bytes", bytes(15, 0), transfer_error::bad_data_format},
        {"17 bytes", bytes(17, 0), transfer_error::bad_data_format},
        {"19 bytes", bytes(19, 0), transfer_error::bad_data_format},
        {"short form, bit flipped", flipped_short, transfer_error::data_corrupted},
        {"long form, payload bit flipped", flipped_long, transfer_error::data_corrupted},
        {"length one past the data", lying, transfer_error::bad_data_format},
        {"length near 4 GiB", huge, transfer_error::bad_data_format},
        {"CRC cut short", just_past, transfer_error::bad_data_format},
    };
    for (const auto& r : rows) {
        std::error_code ec;
        const packet p = deserialize(r.frame, ec);
        EXPECT_EQ(ec, make_error_code(r.code)) << r.what;
        // A failed read yields a packet that tests false and has no payload.
        EXPECT_FALSE(p) << r.what;
        EXPECT_TRUE(p.payload().empty()) << r.what;
    }
}

TEST(Frame, CorruptedReportsNullAndMismatch)
{
    bytes f = serialize(2, 128);
    // Checks the 12 bytes against the CRC stored right after them. A null pointer also counts as
    // corrupted, as does any changed byte.
    EXPECT_FALSE(corrupted(f.data(), 12));
    EXPECT_TRUE(corrupted(nullptr, 12));
    f[0] = 3;
    EXPECT_TRUE(corrupted(f.data(), 12));
}

// Both halves of every session take their words from the same names, so a
// value changed there would still pass every exchange between them while
// no longer speaking to any other peer: the numbers are pinned here.
TEST(TransferWords, NamesCarryTheWireNumbers)
{
    using h = transfer_protocol_header;
    using p = transfer_protocol_phase;
    using s = transfer_protocol_status;
    struct row {
        const char* name;
        unsigned value;
        unsigned wire;
    };
    const row rows[] = {
        {"secure_data", word(h::secure_data), 1},
        {"unsafe_data", word(h::unsafe_data), 2},
        {"open_plain", word(h::open_plain), 4},
        {"authenticate", word(h::authenticate), 7},
        {"open_secured", word(h::open_secured), 8},
        {"switch_authenticated", word(h::switch_authenticated), 16},
        {"close_plain", word(h::close_plain), 32},
        {"close_secured", word(h::close_secured), 64},
        {"setup_unauthenticated", word(h::setup_unauthenticated), 128},
        {"setup", word(h::setup), 256},
        {"switch_reset", word(h::switch_reset), 512},
        {"data_confirm", word(p::data_confirm), 1},
        {"data", word(p::data), 2},
        {"confirm_required", word(p::confirm_required), 4},
        {"auth_reply", word(p::auth_reply), 5},
        {"key_material", word(p::key_material), 8},
        {"request", word(p::request), 16},
        {"set_iv", word(p::set_iv), 32},
        {"status_reply", word(p::status_reply), 64},
        {"response", word(p::response), 128},
        {"ok", word(s::ok), 1},
        {"refused", word(s::refused), 2},
        {"unset", word(s::unset), 4},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.value, r.wire) << r.name;

    // Words compare directly with unsigned values in either order: switch_reset equals 512, and
    // setup_unauthenticated is 128, not 256.
    EXPECT_FALSE(512u != h::switch_reset);
    EXPECT_TRUE(256u != h::setup_unauthenticated);
    EXPECT_TRUE(128u == p::response);
    EXPECT_FALSE(64u == p::response);
}

TEST(TransferProtocol, ParseKeepsTheLastGoodWordsAndChecksThemInOrder)
{
    transfer_protocol p;
    std::error_code ec;
    packet zero = deserialize(serialize(0, 0, 0u), ec);
    ASSERT_FALSE(ec);
    // Header 2 is unsafe_data, phase 64 is status_reply and status 1 is ok, so parse accepts it.
    auto [first, unused] = p.parse(packet(2, 64, 1));
    EXPECT_TRUE(first);
    auto [second, payload] = p.parse(std::move(zero));
    EXPECT_FALSE(second) << "all-zero words are nothing usable";
    // The all-zero frame was refused, so the stored header is still 2 from the previous parse.
    EXPECT_EQ(p.get_header(), 2u);

    // Checks run header first, then phase (bad_metadata), then status; each call here fixes the
    // earlier word so that the next check is the one that fails.
    EXPECT_FALSE(p.check_protocol_header(1, 128, ec));
    EXPECT_EQ(ec, make_error_code(transfer_error::bad_header));
    ec.clear();
    EXPECT_FALSE(p.check_protocol_header(2, 128, ec));
    EXPECT_EQ(ec, make_error_code(transfer_error::bad_metadata));
    ec.clear();
    EXPECT_FALSE(p.check_protocol_header(2, 64, 2, ec));
    EXPECT_EQ(ec, make_error_code(transfer_error::bad_status));
    ec.clear();
    EXPECT_TRUE(p.check_protocol_header(2, 64, 1, ec));

    // Header 7 is authenticate and phase 16 is request; get_request reads back the third word, 3.
    p.parse(packet(7, 16, 3));
    EXPECT_TRUE(p.is_request());
    EXPECT_EQ(p.get_request(), 3u);
    EXPECT_TRUE(p.is_response_required());
}

TEST(TransferProtocol, MovingAPacketLeavesZeroWords)
{
    packet a(1, 16, 4, bytes{1});
    packet b(std::move(a));
    // A moved-from packet is left with zero words and so tests false.
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(b.payload(), bytes{1});
}

TEST(TransferCategory, NamesAndMessages)
{
    EXPECT_STREQ(make_transfer_category().name(), "transfer");
    EXPECT_EQ(make_error_code(transfer_error::data_corrupted).message(), "Data corrupted");
    EXPECT_EQ(make_transfer_category().message(0), "Success");
    // A code outside the category's list is reported with its number.
    EXPECT_EQ(make_transfer_category().message(131093), "Unknown error: 131093");
}
