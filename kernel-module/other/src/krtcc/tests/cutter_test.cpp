// The piece cutter, the pool orders and the rule that picks a key for a sector.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

extern "C" {
#include "krtcc_cutter.h"
#include "krtcc_layout.h"
}

namespace {

// The result of cutting: the closed pieces, plus a final piece when finish reports that bytes are
// still open.
struct Cut {
    std::vector<uint32_t> pieces;  // bytes of each piece, in order
    // A negative errno, 0 when every piece closed, or the byte count of the last open piece.
    int tail;                      // what krtcc_cut_finish said
};

// Walks segments as the driver walks a bio, and copies a byte pattern
// through the pieces so the mapping is checked, not only the sizes.
Cut cut(const std::vector<uint32_t>& segments, uint32_t limit = KRTCC_PIECE_LIMIT)
{
    krtcc_cutter c;
    krtcc_cutter_init(&c, limit);
    Cut out{};
    std::vector<uint8_t> flat, piece;
    uint8_t next = 1;
    for (uint32_t seg : segments) {
        uint32_t off = 0;
        while (off < seg) {
            bool closes = false;
            // The step can consume less than the rest of the segment when a piece fills, so one
            // segment may feed several pieces. A 700000-byte segment spans three pieces.
            uint32_t n = krtcc_cut_step(&c, seg - off, &closes);
            for (uint32_t i = 0; i < n; i++)
                piece.push_back(next++);
            off += n;
            if (closes) {
                out.pieces.push_back(static_cast<uint32_t>(piece.size()));
                flat.insert(flat.end(), piece.begin(), piece.end());
                piece.clear();
            }
        }
    }
    // Bytes of a piece that no step closed are counted only here.
    out.tail = krtcc_cut_finish(&c);
    if (out.tail > 0) {
        EXPECT_EQ(static_cast<size_t>(out.tail), piece.size());
        out.pieces.push_back(static_cast<uint32_t>(piece.size()));
        flat.insert(flat.end(), piece.begin(), piece.end());
    }
    // every byte went to exactly one piece, in order
    uint8_t expect = 1;
    for (uint8_t b : flat) {
        EXPECT_EQ(b, expect++);
    }
    return out;
}

std::vector<uint32_t> pages(size_t n, uint32_t size = 4096)
{
    return std::vector<uint32_t>(n, size);
}

TEST(Cutter, OneMebibyteGivesFourFullPieces)
{
    // 256 x 4096 bytes is 1 MiB, or 4 x 262144. The limit closes every piece, so nothing remains
    // for finish.
    Cut c = cut(pages(256));
    EXPECT_EQ(c.pieces, (std::vector<uint32_t>{262144, 262144, 262144, 262144}));
    EXPECT_EQ(c.tail, 0);
}

TEST(Cutter, OneSectorPastTheLimitGivesASecondPiece)
{
    auto segs = pages(64);
    // 64 pages exactly fill one piece, so this sector opens a second piece that only finish
    // reports.
    segs.push_back(512);
    Cut c = cut(segs);
    EXPECT_EQ(c.pieces, (std::vector<uint32_t>{262144, 512}));
}

TEST(Cutter, PiecesEndOnSectorBoundariesWhateverTheSegments)
{
    // segments that are not whole sectors, and one that straddles the limit
    const std::vector<std::vector<uint32_t>> cases = {
        {1000, 24}, {300, 212, 4096, 1536}, {262000, 1168}, {700000, 1440}, {511, 1},
    };
    for (const auto& segs : cases) {
        SCOPED_TRACE(::testing::PrintToString(segs));
        Cut c = cut(segs);
        EXPECT_GE(c.tail, 0);
        uint32_t total = std::accumulate(segs.begin(), segs.end(), 0u);
        EXPECT_EQ(std::accumulate(c.pieces.begin(), c.pieces.end(), 0u), total);
        for (size_t i = 0; i < c.pieces.size(); i++) {
            EXPECT_EQ(c.pieces[i] % 512, 0u);
            EXPECT_LE(c.pieces[i], KRTCC_PIECE_LIMIT);
            if (i + 1 < c.pieces.size()) {
                // A piece closes early only at the limit, so every piece but the last is full.
                EXPECT_EQ(c.pieces[i], KRTCC_PIECE_LIMIT);
            }
        }
    }
}

TEST(Cutter, DataThatAreNotWholeSectorsAreRefused)
{
    EXPECT_EQ(cut({1000}).tail, -EINVAL);
    // The first piece closes full, leaving 100 bytes that are not a whole sector.
    EXPECT_EQ(cut({262144, 100}).tail, -EINVAL);
}

TEST(Cutter, NoDataGivesNoPiece)
{
    Cut c = cut({});
    EXPECT_TRUE(c.pieces.empty());
    EXPECT_EQ(c.tail, 0);
}

TEST(PoolOrder, SmallestPoolThatHoldsTheBuffer)
{
    const struct {
        size_t bytes;
        int order;
    } cases[] = {
        {0, 0},    {1, 0},      {4096, 0},   {4097, 1},   {5120, 1},   {8192, 1},
        {8193, 2}, {131072, 5}, {262144, 6}, {262145, 7}, {524288, 7}, {524289, -EINVAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(krtcc_pool_order(c.bytes), c.order) << c.bytes << " bytes";
    }
}

TEST(ContextRule, CurrentKeyWhenNoReencryptionRuns)
{
    // The fields are position, cancel flag and run flag. With the run flag 0, the position is
    // ignored.
    krtcc_reenc_shared_state st{512, 0, 0};
    for (uint64_t s : {0u, 511u, 512u, 100000u}) {
        EXPECT_EQ(krtcc_ctx_entry(&st, s), 0);
    }
    EXPECT_EQ(krtcc_ctx_run(&st, 500, 21), 21u);
}

TEST(ContextRule, SectorsBelowThePositionUseTheOtherSideWhileCancelling)
{
    const struct {
        uint8_t cancel;
        uint64_t sector;
        int entry;
    } cases[] = {
        {0, 0, 0}, {0, 511, 0}, {0, 512, 1}, {0, 513, 1}, {1, 0, 1}, {1, 511, 1}, {1, 512, 0}, {1, 513, 0},
    };
    for (const auto& c : cases) {
        krtcc_reenc_shared_state st{512, c.cancel, 1};
        EXPECT_EQ(krtcc_ctx_entry(&st, c.sector), c.entry) << "cancel " << int(c.cancel) << " sector " << c.sector;
    }
}

TEST(ContextRule, APieceIsSplitExactlyAtThePosition)
{
    krtcc_reenc_shared_state st{512, 0, 1};
    // sectors 500..520: 500..511 on one key, 512..520 on the other
    EXPECT_EQ(krtcc_ctx_run(&st, 500, 21), 12u);
    EXPECT_EQ(krtcc_ctx_run(&st, 512, 9), 9u);
    // A run from 0 of 512 sectors ends exactly at the position, so it is not split.
    EXPECT_EQ(krtcc_ctx_run(&st, 0, 512), 512u);
    EXPECT_EQ(krtcc_ctx_run(&st, 600, 10), 10u);
}

}  // namespace
