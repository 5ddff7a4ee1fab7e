// The token layout's space split: where each 516-byte record lies across
// the backing device's 512-byte sectors.  The table's values are worked
// out by hand from "record r starts at byte r x 516"; the sizes of 2^23 and
// 2^32 + 1 backing sectors are those where 32-bit arithmetic wraps.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

extern "C" {
#include "krtcc_zmhx.h"
}

namespace {

struct Row {
    std::string what;
    uint64_t got;
    uint64_t want;
};

TEST(SpaceSplit, Table)
{
    const Row rows[] = {
        // 1 GiB of backing sectors: 1073741824 / 516 records
        {"size_in_sect(2097152)", zmhx_get_size_in_sect(2097152), 2080895},
        {"size_in_sect(0)", zmhx_get_size_in_sect(0), 0},
        {"size_in_sect(1)", zmhx_get_size_in_sect(1), 0},
        {"size_in_sect(2)", zmhx_get_size_in_sect(2), 1},
        {"size_in_sect(129)", zmhx_get_size_in_sect(129), 128},
        // 4 GiB: 2^32 bytes / 516, where raw x 512 no longer fits 32 bits
        {"size_in_sect(2^23)", zmhx_get_size_in_sect(1ULL << 23), 8323580},
        // (2^32 + 1) x 512 / 516
        {"size_in_sect(2^32+1)", zmhx_get_size_in_sect((1ULL << 32) + 1), 4261672976},
        // record 127: bytes 65532 to 66047, backing sectors 127 and 128
        {"offset_in_sect(127)", zmhx_get_offset_in_sect(127), 127},
        {"prev_data_size_by_sect(127)", zmhx_get_prev_data_size_by_sect(127), 508},
        {"buf_size_in_sect(1, 127)", zmhx_get_buf_size_in_sect(1, 127), 2},
        {"post_data_size_by_sect(1, 127)", zmhx_get_post_data_size_by_sect(1, 127), 0},
        // record 128 starts at byte 66048, the start of backing sector 129
        {"offset_in_sect(128)", zmhx_get_offset_in_sect(128), 129},
        {"prev_data_size_by_sect(128)", zmhx_get_prev_data_size_by_sect(128), 0},
        {"buf_size_in_sect(1, 0)", zmhx_get_buf_size_in_sect(1, 0), 2},
        {"buf_size_in_sect(128, 0)", zmhx_get_buf_size_in_sect(128, 0), 129},
        {"post_data_size_by_sect(1, 0)", zmhx_get_post_data_size_by_sect(1, 0), 508},
        {"post_data_size_by_sect(128, 0)", zmhx_get_post_data_size_by_sect(128, 0), 0},
        // the last record of 1 GiB: byte 1073733304, sector 2097150 + 504
        {"offset_in_sect(2080894)", zmhx_get_offset_in_sect(2080894), 2097150},
        {"prev_data_size_by_sect(2080894)", zmhx_get_prev_data_size_by_sect(2080894), 504},
        {"buf_size_in_sect(1, 2080894)", zmhx_get_buf_size_in_sect(1, 2080894), 2},
        {"post_data_size_by_sect(1, 2080894)", zmhx_get_post_data_size_by_sect(1, 2080894), 4},
        // record 2^30 starts at byte 2^30 x 516 = sector 2^30 + 2^23 exactly,
        // where 4s no longer fits 32 bits
        {"offset_in_sect(2^30)", zmhx_get_offset_in_sect(1ULL << 30), (1ULL << 30) + (1ULL << 23)},
        {"prev_data_size_by_sect(2^30 + 1)", zmhx_get_prev_data_size_by_sect((1ULL << 30) + 1), 4},
        {"buf_size_in_sect(512, 2^32)", zmhx_get_buf_size_in_sect(512, 1ULL << 32), 516},
        // byte forms: byte 512 of the device is byte 516 of the backing device
        {"prev_data_size(512)", zmhx_get_prev_data_size(512), 4},
        {"offset(512)", zmhx_get_offset(512), 512},
        {"offset(65536)", zmhx_get_offset(65536), 66048},
        {"buf_size(512, 0)", zmhx_get_buf_size(512, 0), 1024},
        {"post_data_size(512, 0)", zmhx_get_post_data_size(512, 0), 508},
        {"buf_size(65536, 0)", zmhx_get_buf_size(65536, 0), 66048},
        {"size(129)", zmhx_get_size(129), 65024},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.got, r.want) << r.what;
}

// Wherever a run of records lies, the split must account for every byte:
// the run starts prev bytes into its first backing sector, ends post bytes
// before the end of its last one, and the two meet the record boundaries
// s x 516 and (s + n) x 516.
TEST(SpaceSplit, EveryRunCoversExactlyItsRecords)
{
    std::mt19937_64 rng(13);
    for (int i = 0; i < 20000; i++) {
        uint64_t s = rng() % (i % 2 ? (1ULL << 40) : 4096);
        uint32_t n = 1 + static_cast<uint32_t>(rng() % 1024);
        uint64_t first = zmhx_get_offset_in_sect(s);
        uint64_t b = zmhx_get_buf_size_in_sect(n, s);
        uint32_t head = zmhx_get_prev_data_size_by_sect(s);
        uint32_t tail = zmhx_get_post_data_size_by_sect(n, s);

        ASSERT_EQ(first * 512 + head, s * 516) << "s " << s;
        ASSERT_LT(head, 512u);
        ASSERT_LT(tail, 512u);
        ASSERT_EQ((first + b) * 512 - tail, (s + n) * 516) << "s " << s << " n " << n;
        ASSERT_EQ(zmhx_get_offset_in_sect(s + n) + (tail ? 1 : 0), first + b) << "s " << s << " n " << n;
    }
}

// Every record of a device sized by size_in_sect lies inside the backing
// device, and one more would not.
TEST(SpaceSplit, CapacityFitsTheBackingDevice)
{
    for (uint64_t raw : {2ULL, 3ULL, 129ULL, 130ULL, 2097152ULL, 1ULL << 23, (1ULL << 32) + 1}) {
        uint64_t cap = zmhx_get_size_in_sect(raw);
        EXPECT_LE(zmhx_get_offset_in_sect(cap - 1) + zmhx_get_buf_size_in_sect(1, cap - 1), raw) << raw;
        EXPECT_GT(zmhx_get_offset_in_sect(cap) + zmhx_get_buf_size_in_sect(1, cap), raw) << raw;
    }
}

}  // namespace
