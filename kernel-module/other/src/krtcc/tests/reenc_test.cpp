// The order in which a re-encryption run takes the data area, as a pure
// function of the state and the run's extent: forward runs go up in
// chunks of 256 sectors, roll-backs go down from where the cancel found
// R and never touch a sector at or above it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include "krtcc_layout.h"
}

namespace {

struct Chunk {
    uint32_t start, count;
    bool operator==(const Chunk& o) const { return start == o.start && count == o.count; }
};

void PrintTo(const Chunk& c, std::ostream* os)
{
    *os << "[" << c.start << "+" << c.count << "]";
}

// Every chunk of a run from state st until it is done, R following each.
std::vector<Chunk> walk(krtcc_reenc_shared_state st, uint32_t extent)
{
    std::vector<Chunk> out;
    krtcc_chunk c;
    while (krtcc_reenc_chunk(&st, extent, &c) && out.size() < 100) {
        out.push_back({c.start, c.count});
        st.reenc_sector = c.next;
    }
    return out;
}

TEST(ReencChunks, ForwardAndRollBackOrder)
{
    const struct {
        const char* what;
        uint32_t r;
        bool cancel;
        uint32_t extent;
        std::vector<Chunk> want;
    } cases[] = {
        {"forward over 1000 sectors", 0, false, 1000, {{0, 256}, {256, 256}, {512, 256}, {768, 232}}},
        {"forward resumed after two chunks", 512, false, 1000, {{512, 256}, {768, 232}}},
        {"forward at the extent is done", 1000, false, 1000, {}},
        {"forward past a shrunk extent is done", 1200, false, 1000, {}},
        {"forward over a device of one sector", 0, false, 1, {{0, 1}}},
        {"roll-back from a chunk boundary", 512, true, 1000, {{256, 256}, {0, 256}}},
        {"roll-back from the end of a short last chunk",
         1000,
         true,
         1000,
         {{744, 256}, {488, 256}, {232, 256}, {0, 232}}},
        {"roll-back from below one chunk", 100, true, 1000, {{0, 100}}},
        {"roll-back at 0 is done", 0, true, 1000, {}},
        {"roll-back ignores the extent", 300, true, 10, {{44, 256}, {0, 44}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        krtcc_reenc_shared_state st{c.r, static_cast<uint8_t>(c.cancel), 1};
        auto got = walk(st, c.extent);
        EXPECT_EQ(got, c.want);
        if (c.cancel) {
            // below the cancel's R, every sector exactly once
            std::vector<int> seen(c.r, 0);
            for (const auto& ch : got)
                for (uint32_t s = ch.start; s < ch.start + ch.count; s++)
                    seen.at(s)++;
            for (uint32_t s = 0; s < c.r; s++)
                ASSERT_EQ(seen[s], 1) << "sector " << s;
        }
    }
}

TEST(ReencChunks, NothingWhenNoRunIsInProgress)
{
    krtcc_reenc_shared_state idle{0, 0, 0}, stale{512, 1, 0};
    krtcc_chunk c;
    EXPECT_FALSE(krtcc_reenc_chunk(&idle, 1000, &c));
    EXPECT_FALSE(krtcc_reenc_chunk(&stale, 1000, &c));
}

// After each chunk the key rule holds: sectors of the chunk are under the
// key that the state with R = next gives them (the target key).
TEST(ReencChunks, EveryDoneChunkIsOnTheTargetKeySide)
{
    for (bool cancel : {false, true}) {
        krtcc_reenc_shared_state st{cancel ? 700u : 0u, static_cast<uint8_t>(cancel), 1};
        krtcc_chunk c;
        while (krtcc_reenc_chunk(&st, 700, &c)) {
            st.reenc_sector = c.next;
            for (uint32_t s = c.start; s < c.start + c.count; s++)
                ASSERT_EQ(krtcc_ctx_entry(&st, s), 0) << "sector " << s << (cancel ? " rolling back" : "");
        }
    }
}

}  // namespace
