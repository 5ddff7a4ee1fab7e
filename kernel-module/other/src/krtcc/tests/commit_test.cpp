// Header changes that span several sectors of the metadata area (a new
// run, a cancel) torn by a crash: the writes of the change as the driver
// issues them, each one landing any subset of its sectors (a disk tears
// at sectors, a loop device over a file at 4 KiB pages).  Whatever landed,
// an ADD with the key before the change and one with the key after it
// either read exactly the state before or exactly the state after (the
// keys and the position each sector is read under), or both refuse the
// area as damaged: never a third state, never both keys refused.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include "host/krtcc_storage.h"
#include "krtcc_layout.h"
}

namespace {

using Key = std::array<uint8_t, KRTCC_KEY_SIZE>;
using Meta = std::vector<uint8_t>;

constexpr uint32_t kCapacity = 4096;
constexpr uint32_t kSectors = KRTCC_META_SIZE / 512;

Key key_of(unsigned seed)
{
    Key k{};
    for (size_t i = 0; i < k.size(); i++)
        k[i] = static_cast<uint8_t>(seed * 29 + i * 11 + 3);
    return k;
}

// What a device added over an area works with.
struct Reading {
    int err = 0;
    krtcc_reenc_shared_state st{};
    int alg[2] = {0, 0};
    Key key[2]{};

    bool operator==(const Reading& o) const
    {
        if (err || o.err)
            return err == o.err;
        if (st.reenc_sector != o.st.reenc_sector || st.is_cancel != o.st.is_cancel ||
            st.is_reenc_in_progress != o.st.is_reenc_in_progress || alg[0] != o.alg[0] || key[0] != o.key[0])
            return false;
        return !st.is_reenc_in_progress || (alg[1] == o.alg[1] && key[1] == o.key[1]);
    }
};

std::string describe(const Reading& r)
{
    if (r.err)
        return "error " + std::to_string(r.err);
    std::string s = r.st.is_reenc_in_progress
                        ? std::string(r.st.is_cancel ? "roll-back" : "forward") + " at R " +
                              std::to_string(r.st.reenc_sector) + ", other key " + std::to_string(r.key[1][0]) +
                              " (alg " + std::to_string(r.alg[1]) + ")"
                        : std::string("idle");
    return s + ", current key " + std::to_string(r.key[0][0]) + " (alg " + std::to_string(r.alg[0]) + ")";
}

// The checks of an ADD with (alg, key), in the driver's order.
Reading add_with(const Meta& area, int alg, const Key& key)
{
    const krtcc_meta_ops* ops = &krtcc_host_meta_ops;
    Reading r;
    if (!krtcc_hdr_check(area.data())) {
        r.err = -EMEDIUMTYPE;
        return r;
    }
    r.err = krtcc_hdr_check_state(area.data(), kCapacity);
    if (!r.err)
        r.err = krtcc_meta_check(area.data(), alg, key.data(), ops);
    if (r.err)
        return r;
    krtcc_hdr_get_state(area.data(), &r.st);
    r.alg[0] = alg;
    r.key[0] = key;
    if (r.st.is_reenc_in_progress && krtcc_meta_prev_key(area.data(), alg, key.data(), &r.alg[1], r.key[1].data(), ops))
        r.err = -EUCLEAN;
    return r;
}

// One write of the change: sectors [first, first + data.size() / 512).
struct Write {
    uint32_t first;
    Meta data;
};

void land(Meta& disk, const Write& w, uint32_t mask)
{
    for (uint32_t i = 0; i < w.data.size() / 512; i++)
        if (mask >> i & 1)
            std::copy_n(w.data.begin() + i * 512, 512, disk.begin() + (w.first + i) * 512);
}

Meta sealed(Meta m, int alg)
{
    EXPECT_EQ(krtcc_meta_seal(m.data(), alg), 0);
    return m;
}

// The writes that take the area on the disk from before to after, as the
// driver issues them: the area as it was sealed into sector 0, sectors 1
// to 9 of the change, then its sealed sector 0.
std::vector<Write> writes_of(const Meta& before, int alg_before, const Meta& after, int alg_after)
{
    const Meta from = sealed(before, alg_before), to = sealed(after, alg_after);
    return {{0, Meta(from.begin(), from.begin() + 512)},
            {1, Meta(to.begin() + 512, to.end())},
            {0, Meta(to.begin(), to.begin() + 512)}};
}

// An area of n items, all of alg but the last of last_alg, key i at item i.
Meta chain_of(unsigned n, int alg, int last_alg)
{
    const krtcc_meta_ops* ops = &krtcc_host_meta_ops;
    Meta m(KRTCC_META_SIZE);
    EXPECT_EQ(krtcc_meta_init(m.data(), alg, key_of(0).data(), kCapacity, ops), 0);
    for (unsigned i = 1; i < n; i++) {
        int to = i + 1 == n ? last_alg : alg;
        EXPECT_EQ(krtcc_meta_push(m.data(), alg, key_of(i - 1).data(), to, key_of(i).data(), ops), 0);
    }
    // the hash of the last chunk a run rewrote
    std::fill_n(m.begin() + KRTCC_HDR_SIZE, krtcc_hash_size(last_alg), 0xA5);
    return m;
}

struct Change {
    Meta before, after;
    int alg_before, alg_after;
    Key key_before, key_after;
};

// A new run to key n (of new_alg) on an idle area of n items of alg.
Change new_run(unsigned n, int alg, int new_alg)
{
    Change c{chain_of(n, alg, alg), {}, alg, new_alg, key_of(n - 1), key_of(n)};
    c.after = c.before;
    EXPECT_EQ(
        krtcc_meta_push(c.after.data(), alg, c.key_before.data(), new_alg, c.key_after.data(), &krtcc_host_meta_ops),
        0);
    krtcc_reenc_shared_state st{0, 0, 1};
    krtcc_hdr_put_state(c.after.data(), &st);
    c.after[KRTCC_HDR_OFF_OSH_VALID] = 0;
    return c;
}

// A cancel at R 512 of a forward run from key n - 2 (alg) to key n - 1 (run_alg).
Change cancel(unsigned n, int alg, int run_alg)
{
    Change c{chain_of(n, alg, run_alg), {}, run_alg, alg, key_of(n - 1), key_of(n - 2)};
    krtcc_reenc_shared_state st{512, 0, 1};
    krtcc_hdr_put_state(c.before.data(), &st);
    c.after = c.before;
    int got_alg = -1;
    Key got{};
    EXPECT_EQ(
        krtcc_meta_push_old(c.after.data(), run_alg, c.key_before.data(), &got_alg, got.data(), &krtcc_host_meta_ops),
        0);
    EXPECT_EQ(got, c.key_after);
    st.is_cancel = 1;
    krtcc_hdr_put_state(c.after.data(), &st);
    return c;
}

TEST(HeaderCommit, EveryTearOfANewRunOrACancelReadsBeforeOrAfterOrIsRefused)
{
    const unsigned lengths[] = {5, 6, 7, 20, 56, 60};
    const int algs[] = {calg_kuznechik, calg_aes};
    int bad = 0, tears = 0;
    for (bool is_cancel : {false, true})
        for (unsigned n : lengths)
            for (int alg : algs)
                for (int other : {alg, alg == calg_aes ? int{calg_kuznechik} : int{calg_aes}}) {
                    const std::string what = std::string(is_cancel ? "cancel" : "new run") + ", " + std::to_string(n) +
                                             " items of alg " + std::to_string(alg) + ", run to alg " +
                                             std::to_string(other);
                    SCOPED_TRACE(what);
                    Change c = is_cancel ? cancel(n, alg, other) : new_run(n, alg, other);
                    const Reading before = add_with(c.before, c.alg_before, c.key_before);
                    const Reading after = add_with(c.after, c.alg_after, c.key_after);
                    ASSERT_EQ(before.err, 0);
                    ASSERT_EQ(after.err, 0);
                    Meta disk = c.before;
                    int bad_here = 0;
                    for (const Write& w : writes_of(c.before, c.alg_before, c.after, c.alg_after)) {
                        const uint32_t count = static_cast<uint32_t>(w.data.size() / 512);
                        ASSERT_LE(w.first + count, kSectors);
                        for (uint32_t mask = 0; mask < (1u << count); mask++) {
                            Meta torn = disk;
                            land(torn, w, mask);
                            const Reading old_key = add_with(torn, c.alg_before, c.key_before);
                            const Reading new_key = add_with(torn, c.alg_after, c.key_after);
                            const bool as_before = old_key == before && new_key.err == -EKEYREJECTED;
                            const bool as_after = new_key == after && old_key.err == -EKEYREJECTED;
                            const bool refused = old_key.err == -EUCLEAN && new_key.err == -EUCLEAN;
                            tears++;
                            if (as_before || as_after || refused)
                                continue;
                            bad++;
                            if (bad_here++ == 0)
                                ADD_FAILURE() << "write at sector " << w.first << ", sectors landed (mask) " << mask
                                              << ": the key before reads " << describe(old_key)
                                              << "; the key after reads " << describe(new_key);
                        }
                        land(disk, w, ~0u);
                    }
                    EXPECT_EQ(add_with(disk, c.alg_after, c.key_after), after) << "the change is on the disk";
                }
    EXPECT_EQ(bad, 0) << "of " << tears << " tears";
}

}  // namespace
