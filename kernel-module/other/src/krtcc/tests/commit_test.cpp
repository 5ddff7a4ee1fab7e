// Header changes that span several sectors of the metadata area (a new
// run, a cancel) torn by a crash, or failed together with their undo: the
// writes of the change as the driver issues them, each one landing any
// subset of its sectors (a disk tears at sectors, a loop device over a
// file at 4 KiB pages).  Whatever landed, an ADD with the key before the
// change and one with the key after it read exactly the state before or
// exactly the state after (the keys and the position each sector is read
// under); only a change between 20- and 32-byte hashes, which moves the
// whole chain, may leave both keys refused as damaged.  What an ADD
// proved outlasts the seal (a later header write claims no binding).  A
// live device whose change and undo both failed checks the area before a
// START or a CANCEL uses it (the driver refuses both on such a device
// until a fresh ADD; the check holds without that): it goes on exactly as
// it would have on the area it believes in, or is refused; never does it
// take a key the area does not prove.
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
const krtcc_meta_ops* const kOps = &krtcc_host_meta_ops;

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
    Reading r;
    if (!krtcc_hdr_check(area.data())) {
        r.err = -EMEDIUMTYPE;
        return r;
    }
    r.err = krtcc_hdr_check_state(area.data(), kCapacity);
    if (!r.err)
        r.err = krtcc_meta_check(area.data(), alg, key.data(), kOps);
    if (r.err)
        return r;
    krtcc_hdr_get_state(area.data(), &r.st);
    r.alg[0] = alg;
    r.key[0] = key;
    if (r.st.is_reenc_in_progress &&
        krtcc_meta_prev_key(area.data(), alg, key.data(), &r.alg[1], r.key[1].data(), kOps))
        r.err = -EUCLEAN;
    return r;
}

// One write: sectors [first, first + data.size() / 512).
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

Write sector0(const Meta& m)
{
    return {0, Meta(m.begin(), m.begin() + 512)};
}

Write rest(const Meta& m)
{
    return {1, Meta(m.begin() + 512, m.end())};
}

// An ADD as the driver makes it: the checks and, when they pass, the area
// as the header binds it written back (a sealed header whose last item a
// torn change left written: sectors 1 to 9 with that item cleared).
Reading add_on(Meta& disk, int alg, const Key& key)
{
    Reading r = add_with(disk, alg, key);
    if (r.err)
        return r;
    Meta m = disk;
    const int tidied = krtcc_meta_clear_stale(m.data(), alg);
    EXPECT_GE(tidied, 0);
    if (tidied > 0)
        land(disk, rest(m), ~0u);
    return r;
}

// A later write of sector 0 alone that claims no binding (a chunk's
// header, the run's end): is_osh_valid 0, the rest of the area as it is.
void unseal(Meta& disk)
{
    if (disk[KRTCC_HDR_OFF_OSH_VALID] == KRTCC_OSH_BOUND)
        disk[KRTCC_HDR_OFF_OSH_VALID] = 0;
}

// What an ADD took must outlast the seal: with it gone the same key reads
// the same, and the other one is still refused.  "" or what went wrong.
std::string outlasts_seal(Meta disk, int alg, const Key& key, const Reading& took, int other_alg, const Key& other)
{
    unseal(disk);
    const Reading again = add_with(disk, alg, key), refused = add_with(disk, other_alg, other);
    if (!(again == took))
        return "once the seal is gone, the key taken reads " + describe(again);
    if (refused.err != -EKEYREJECTED)
        return "once the seal is gone, the other key reads " + describe(refused);
    return "";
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
    return {sector0(from), rest(to), sector0(to)};
}

// The undo of a change whose write failed, as the driver issues it: the
// area before, sealed, sector 0 first (on its own it makes a change that
// kept the hash size read as before), then sectors 1 to 9.
std::vector<Write> undo_of(const Meta& before, int alg_before)
{
    const Meta from = sealed(before, alg_before);
    return {sector0(from), rest(from)};
}

// An area of n items, all of alg but the last of last_alg, key i at item i.
Meta chain_of(unsigned n, int alg, int last_alg)
{
    Meta m(KRTCC_META_SIZE);
    EXPECT_EQ(krtcc_meta_init(m.data(), alg, key_of(0).data(), kCapacity, kOps), 0);
    for (unsigned i = 1; i < n; i++) {
        int to = i + 1 == n ? last_alg : alg;
        EXPECT_EQ(krtcc_meta_push(m.data(), alg, key_of(i - 1).data(), to, key_of(i).data(), kOps), 0);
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
    EXPECT_EQ(krtcc_meta_push(c.after.data(), alg, c.key_before.data(), new_alg, c.key_after.data(), kOps), 0);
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
    EXPECT_EQ(krtcc_meta_push_old(c.after.data(), run_alg, c.key_before.data(), &got_alg, got.data(), kOps), 0);
    EXPECT_EQ(got, c.key_after);
    st.is_cancel = 1;
    krtcc_hdr_put_state(c.after.data(), &st);
    return c;
}

// Every change of the tables: a new run and a cancel over chains of each
// length, Kuznechik and AES, to the same algorithm and to the other one.
struct Case {
    std::string what;
    Change c;
    bool moves;  // the hash size changes: the whole chain moves
};

std::vector<Case> every_change()
{
    const unsigned lengths[] = {5, 6, 7, 8, 20, 30, 56, 60};
    const int algs[] = {calg_kuznechik, calg_aes};
    std::vector<Case> out;
    for (bool is_cancel : {false, true})
        for (unsigned n : lengths)
            for (int alg : algs)
                for (int other : {alg, alg == calg_aes ? int{calg_kuznechik} : int{calg_aes}})
                    out.push_back({std::string(is_cancel ? "cancel" : "new run") + ", " + std::to_string(n) +
                                       " items of alg " + std::to_string(alg) + ", run to alg " + std::to_string(other),
                                   is_cancel ? cancel(n, alg, other) : new_run(n, alg, other),
                                   krtcc_hash_size(alg) != krtcc_hash_size(other)});
    return out;
}

// An ADD with each key of the change over the disk, as the driver makes it.
struct Adds {
    Meta with_old, with_new;  // the disk after each ADD
    Reading old_key, new_key;
};

Adds add_each(const Change& c, const Meta& disk)
{
    Adds a{disk, disk, {}, {}};
    a.old_key = add_on(a.with_old, c.alg_before, c.key_before);
    a.new_key = add_on(a.with_new, c.alg_after, c.key_after);
    return a;
}

// "" when one key reads exactly its state and the other is refused, or
// both are refused as damaged where the chain moved; else what went wrong.
std::string judge(const Case& k, const Adds& a, const Reading& before, const Reading& after)
{
    const Change& c = k.c;
    const bool as_before = a.old_key == before && a.new_key.err == -EKEYREJECTED;
    const bool as_after = a.new_key == after && a.old_key.err == -EKEYREJECTED;
    const bool refused = k.moves && a.old_key.err == -EUCLEAN && a.new_key.err == -EUCLEAN;
    if (!as_before && !as_after && !refused)
        return "the key before reads " + describe(a.old_key) + "; the key after reads " + describe(a.new_key);
    if (as_before)
        return outlasts_seal(a.with_old, c.alg_before, c.key_before, a.old_key, c.alg_after, c.key_after);
    if (as_after)
        return outlasts_seal(a.with_new, c.alg_after, c.key_after, a.new_key, c.alg_before, c.key_before);
    return "";
}

TEST(HeaderCommit, EveryTearOfANewRunOrACancelReadsBeforeOrAfter)
{
    int bad = 0, tears = 0;
    for (const Case& k : every_change()) {
        SCOPED_TRACE(k.what);
        const Change& c = k.c;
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
                const std::string wrong = judge(k, add_each(c, torn), before, after);
                tears++;
                if (wrong.empty())
                    continue;
                bad++;
                if (bad_here++ == 0)
                    ADD_FAILURE() << "write at sector " << w.first << ", sectors landed (mask) " << mask << ": "
                                  << wrong;
            }
            land(disk, w, ~0u);
        }
        EXPECT_EQ(add_with(disk, c.alg_after, c.key_after), after) << "the change is on the disk";
    }
    EXPECT_EQ(bad, 0) << "of " << tears << " tears";
}

// ----------------------------------------------------- a live device

// What a live device runs on: its keys and state.
struct Device {
    int alg;
    Key key;
    krtcc_reenc_shared_state st;
};

Device device_of(const Reading& r)
{
    return {r.alg[0], r.key[0], r.st};
}

bool refusal(int err)
{
    return err == -ESTALE || err == -EUCLEAN || err == -EFAULT;
}

// The first write of a header change: the area as it is, sealed.  0 or
// the error that refused it.
int change_begin(Meta& disk, Meta& m, int alg)
{
    int err = krtcc_meta_seal(m.data(), alg);
    if (err)
        return err;
    land(disk, sector0(m), ~0u);
    return 0;
}

// START, then CANCEL, on a device with no thread, as the driver serves
// them; each adds what the device then runs on and what an ADD of the area
// with its key reads.  A refusal ends the sequence.
std::vector<Reading> start_then_cancel(Meta disk, Device dev)
{
    const Key new_key = key_of(200);
    std::vector<Reading> seen;
    Reading r;

    // START: the area checked against the device, then a resume or a new run
    r.err = krtcc_meta_check_live(disk.data(), dev.alg, dev.key.data(), &dev.st, 0, 0, kOps);
    krtcc_hdr_get_state(disk.data(), &r.st);
    if (!r.err && r.st.is_reenc_in_progress) {
        // the thread: the key before from the area, the state from its header
        r.alg[0] = dev.alg;
        r.key[0] = dev.key;
        r.err = krtcc_meta_prev_key(disk.data(), dev.alg, dev.key.data(), &r.alg[1], r.key[1].data(), kOps);
        dev.st = r.st;
        // its first header claims no binding
        unseal(disk);
    } else if (!r.err) {
        Meta m = disk;
        const krtcc_reenc_shared_state st{0, 0, 1};
        if (krtcc_hdr_chunk_in_work(m.data()))
            m[KRTCC_HDR_OFF_OSH_VALID] = 0;
        r.err = change_begin(disk, m, dev.alg);
        if (!r.err)
            r.err = krtcc_meta_push(m.data(), dev.alg, dev.key.data(), dev.alg, new_key.data(), kOps);
        if (!r.err) {
            krtcc_hdr_put_state(m.data(), &st);
            r.err = krtcc_meta_seal(m.data(), dev.alg);
        }
        if (!r.err) {
            disk = m;
            r.st = st;
            r.alg[0] = r.alg[1] = dev.alg;
            r.key[0] = new_key;
            r.key[1] = dev.key;
            dev = {dev.alg, new_key, st};
        }
    }
    seen.push_back(r);
    if (r.err)
        return seen;
    seen.push_back(add_with(disk, dev.alg, dev.key));

    // CANCEL: the thread stopped, the area read again and checked, the key
    // before pushed anew, the run turned round
    krtcc_hdr_get_state(disk.data(), &r.st);
    if (!r.st.is_reenc_in_progress || r.st.is_cancel) {
        seen.push_back(Reading{-EFAULT});
        return seen;
    }
    r.err = krtcc_meta_check_live(disk.data(), dev.alg, dev.key.data(), &dev.st, 0, 0, kOps);
    Meta m = disk;
    if (!r.err)
        r.err = change_begin(disk, m, dev.alg);
    if (!r.err)
        r.err = krtcc_meta_push_old(m.data(), dev.alg, dev.key.data(), &r.alg[0], r.key[0].data(), kOps);
    if (!r.err) {
        r.st.is_cancel = 1;
        krtcc_hdr_put_state(m.data(), &r.st);
        r.err = krtcc_meta_seal(m.data(), r.alg[0]);
    }
    if (r.err) {
        seen.push_back(r);
        return seen;
    }
    disk = m;
    r.alg[1] = dev.alg;
    r.key[1] = dev.key;
    seen.push_back(r);
    seen.push_back(add_with(disk, r.alg[0], r.key[0]));
    return seen;
}

// The device's steps on the disk (got) against the same steps on the area
// it believes in (want): "" when each is the same or the first that
// differs is a refusal; else what went wrong.
std::string goes_on_as(const std::vector<Reading>& got, const std::vector<Reading>& want)
{
    for (size_t i = 0; i < want.size(); i++) {
        if (i >= got.size())
            return "fewer steps";
        if (got[i] == want[i])
            continue;
        if (refusal(got[i].err))
            return "";
        return "step " + std::to_string(i) + " " + describe(got[i]) + " where the device believes " + describe(want[i]);
    }
    return "";
}

// Masks of the sectors of the area's write of sectors 1 to 9 that land: none,
// all, each sector alone, each 4 KiB page of a loop device over a file.
const uint32_t kRestMasks[] = {0, 0x1FF, 1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x7F, 0x180};

// A change whose write failed (the second or the third, with some of its
// sectors landed) and whose undo failed too, at each of its writes in turn
// (with some of that write landed): the device is back on the keys and
// state it had.  An ADD with each key reads before or after; START and
// CANCEL on the live device go on as on the area before, or are refused;
// and so do they on a device the ADD made, against the area its key
// belongs to.
TEST(HeaderCommit, AChangeAndItsUndoFailingLeaveNoKeyTheAreaDoesNotProve)
{
    const struct {
        unsigned undo_write;  // which write of the undo fails (0-based)
        const char* what;
    } rows[] = {
        {0, "the undo's first write fails"},
        {1, "the undo's second write fails"},
    };
    const std::vector<uint32_t> one = {0, 1}, nine(std::begin(kRestMasks), std::end(kRestMasks));
    const std::vector<Case> cases = every_change();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        int bad = 0, runs = 0;
        for (const Case& k : cases) {
            SCOPED_TRACE(k.what);
            const Change& c = k.c;
            const Reading before = add_with(c.before, c.alg_before, c.key_before);
            const Reading after = add_with(c.after, c.alg_after, c.key_after);
            ASSERT_EQ(before.err, 0);
            ASSERT_EQ(after.err, 0);
            const std::vector<Write> change = writes_of(c.before, c.alg_before, c.after, c.alg_after);
            const std::vector<Write> undo = undo_of(c.before, c.alg_before);
            const std::vector<uint32_t>& undo_masks = undo[row.undo_write].data.size() > 512 ? nine : one;
            // what START and CANCEL do on the area before (where the live device
            // and one added with the key before believe they are) and after
            const std::vector<Reading> on_before = start_then_cancel(c.before, device_of(before));
            const std::vector<Reading> on_after = start_then_cancel(c.after, device_of(after));
            for (const auto* want : {&on_before, &on_after})
                for (const Reading& r : *want)
                    ASSERT_TRUE(!r.err || r.err == -EFAULT) << describe(r);
            int bad_here = 0;
            // the change's write of sectors 1 to 9 fails, or that of its sector 0
            for (unsigned fails = 1; fails < change.size(); fails++)
                for (uint32_t cm : change[fails].data.size() > 512 ? nine : one)
                    for (uint32_t um : undo_masks) {
                        Meta disk = c.before;
                        for (unsigned i = 0; i < fails; i++)
                            land(disk, change[i], ~0u);
                        land(disk, change[fails], cm);
                        for (unsigned i = 0; i < row.undo_write; i++)
                            land(disk, undo[i], ~0u);
                        land(disk, undo[row.undo_write], um);
                        runs++;
                        const Adds a = add_each(c, disk);
                        std::string wrong = judge(k, a, before, after), then;
                        then = goes_on_as(start_then_cancel(disk, device_of(before)), on_before);
                        if (!then.empty())
                            wrong += "; START and CANCEL on the live device: " + then;
                        if (!a.old_key.err)
                            then = goes_on_as(start_then_cancel(a.with_old, device_of(a.old_key)), on_before);
                        if (!a.old_key.err && !then.empty())
                            wrong += "; START and CANCEL once added with the key before: " + then;
                        if (!a.new_key.err)
                            then = goes_on_as(start_then_cancel(a.with_new, device_of(a.new_key)), on_after);
                        if (!a.new_key.err && !then.empty())
                            wrong += "; START and CANCEL once added with the key after: " + then;
                        if (wrong.empty())
                            continue;
                        if (wrong.compare(0, 2, "; ") == 0)
                            wrong.erase(0, 2);
                        bad++;
                        if (bad_here++ == 0)
                            ADD_FAILURE() << "write " << fails << " of the change failed with " << cm
                                          << " landed (mask), the undo's with " << um << ": " << wrong;
                    }
        }
        EXPECT_EQ(bad, 0) << "of " << runs << " failures";
    }
}

}  // namespace
