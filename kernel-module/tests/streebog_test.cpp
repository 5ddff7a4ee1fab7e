/*
 * Checks the Streebog routines in krt_core against the standard's two examples and the provider's
 * digests for empty and block-boundary lengths. It then checks that splitting a message into
 * Update calls of any size, at unaligned addresses, gives the digest of one call. Finally it
 * checks that Final wipes the context. hash_in_pieces drives Init, Update and Final for every
 * test; hash is its single-piece case.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "gost_oracle.h"
#include "krt_core.h"
#include "oracle_vectors.h"
#include "vectors.h"

using namespace krt_test;

namespace {

// Feeds msg in pieces of the given sizes (cycled), starting at an offset
// into a larger buffer so the pieces sit at unaligned addresses.
Bytes hash_in_pieces(unsigned bits, const Bytes& msg, std::vector<size_t> pieces, size_t misalign)
{
    // The extra byte keeps buf non-empty, so data() plus misalign points into storage even when
    // msg is empty.
    Bytes buf(misalign + msg.size() + 1);
    // An empty vector may give a null data(), which memcpy must not get even for zero bytes.
    if (!msg.empty())
        memcpy(buf.data() + misalign, msg.data(), msg.size());
    GOST34112012Context c;
    GOST34112012Init(&c, bits);
    size_t off = 0, k = 0;
    while (off < msg.size()) {
        // Piece sizes cycle through the pattern, and the last piece is cut to what remains: 65
        // bytes with {64} gives 64 then 1. A 0 in the pattern makes a zero-length Update.
        size_t n = std::min(pieces[k++ % pieces.size()], msg.size() - off);
        GOST34112012Update(&c, buf.data() + misalign + off, n);
        off += n;
    }
    Bytes out(bits / 8);
    GOST34112012Final(&c, out.data());
    return out;
}

Bytes hash(unsigned bits, const Bytes& msg)
{
    // The whole message goes in one Update; for an empty message the loop does not run, and only
    // Init and Final are called.
    return hash_in_pieces(bits, msg, {std::max<size_t>(msg.size(), 1)}, 0);
}

Bytes ascii(const char* s)
{
    return Bytes(s, s + strlen(s));
}

}  // namespace

TEST(Streebog, StandardExamplesBothSizes)
{
    const struct {
        Bytes msg;
        const char *d256, *d512;
    } cases[] = {
        {ascii(SB_M1), SB_M1_256, SB_M1_512},
        {from_hex(SB_M2), SB_M2_256, SB_M2_512},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(hash(256, c.msg)), c.d256);
        EXPECT_EQ(to_hex(hash(512, c.msg)), c.d512);
    }
}

TEST(Streebog, EmptyAndBlockBoundaryMessagesMatchTheProvider)
{
    for (const auto& v : kOracleDigests)
        EXPECT_EQ(to_hex(hash(static_cast<unsigned>(v.bits), from_hex(v.msg_hex))), v.digest_hex)
            << v.bits << " bits, " << strlen(v.msg_hex) / 2 << " bytes";
}

// Bytes given in small pieces must never be lost: every feeding pattern,
// at any alignment, gives the digest of the whole message.
TEST(Streebog, FeedingPatternsGiveTheSameDigest)
{
    // Sizes around the 64-byte block, mixed patterns, and a zero-length piece.
    const std::vector<std::vector<size_t>> patterns = {
        {1}, {3}, {63}, {64}, {65}, {1, 64, 2}, {31, 33, 100}, {0, 5},
    };
    // Lengths just under, at and over one and two blocks, plus longer ones.
    for (size_t len : {1, 63, 64, 65, 127, 128, 129, 200, 1000}) {
        Bytes msg(len);
        for (size_t i = 0; i < len; i++)
            msg[i] = static_cast<uint8_t>(i * 7 + len);
        for (unsigned bits : {256u, 512u}) {
            Bytes whole = hash(bits, msg);
            for (const auto& p : patterns)
                for (size_t misalign : {0, 1, 3})
                    EXPECT_EQ(hash_in_pieces(bits, msg, p, misalign), whole)
                        << len << " bytes, first piece " << p[0] << ", offset " << misalign;
        }
    }
}

TEST(Streebog, FinalLeavesTheStateZero)
{
    GOST34112012Context c;
    GOST34112012Init(&c, 256);
    GOST34112012Update(&c, reinterpret_cast<const uint8_t*>(SB_M1), 40);
    uint8_t d[32];
    GOST34112012Final(&c, d);
    GOST34112012Context zero;
    memset(&zero, 0, sizeof(zero));
    // The whole context is compared with a zeroed copy, byte for byte.
    EXPECT_EQ(memcmp(&c, &zero, sizeof(c)), 0);
}
