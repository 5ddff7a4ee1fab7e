// The metadata area: fresh headers byte for byte, the checks made when a
// device is created, key-history pushes and pops, the 70-item limit and
// damaged chains.  The buffers are heap vectors of exactly 5120 bytes, so
// the sanitizer build catches any read past the area.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

extern "C" {
#include "host/krtcc_storage.h"
#include "krtcc_layout.h"
}

namespace {

using Key = std::array<uint8_t, KRTCC_KEY_SIZE>;
using Meta = std::vector<uint8_t>;

constexpr uint32_t kNow = 0x65A1B2C3;

Key key_of(uint8_t seed)
{
    Key k{};
    for (size_t i = 0; i < k.size(); i++)
        k[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
    return k;
}

// The host crypto with a fixed clock, and a switch that makes the next
// crypto call fail, to show a failed operation changes nothing.
struct Ops {
    int fail_after = -1;  // calls left before one fails; -1 never
    krtcc_meta_ops ops{};

    Ops()
    {
        ops.opaque = this;
        ops.key_hash = [](void* o, int alg, const u8* key, u8* out) {
            int err = static_cast<Ops*>(o)->step();
            return err ? err : krtcc_host_meta_ops.key_hash(nullptr, alg, key, out);
        };
        ops.key_wrap = [](void* o, int alg, const u8* key, u8* buf, bool enc) {
            int err = static_cast<Ops*>(o)->step();
            return err ? err : krtcc_host_meta_ops.key_wrap(nullptr, alg, key, buf, enc);
        };
        ops.now = [](void*) { return kNow; };
    }
    int step()
    {
        if (fail_after < 0)
            return 0;
        return fail_after-- == 0 ? -ENOMEM : 0;
    }
    const krtcc_meta_ops* get() const { return &ops; }
};

std::vector<uint8_t> hash_of(int alg, const Key& k)
{
    std::vector<uint8_t> h(static_cast<size_t>(krtcc_hash_size(alg)));
    EXPECT_EQ(krtcc_host_key_hash(alg, k.data(), h.data()), 0);
    return h;
}

uint32_t le32(const Meta& m, size_t off)
{
    return krtcc_get_le32(m.data() + off);
}

bool zero(const Meta& m, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++)
        if (m[i])
            return false;
    return true;
}

Meta fresh(int alg, const Key& k, uint32_t capacity = 2097142)
{
    Ops ops;
    Meta m(KRTCC_META_SIZE, 0xAA);
    EXPECT_EQ(krtcc_meta_init(m.data(), alg, k.data(), capacity, ops.get()), 0);
    return m;
}

std::vector<krtcc_ioctl_reenc_keys_history> keys_of(const Meta& m, int alg, const Key& k)
{
    Ops ops;
    std::vector<krtcc_ioctl_reenc_keys_history> out(90);
    int n = krtcc_meta_keys(m.data(), alg, k.data(), out.data(), static_cast<int>(out.size()), ops.get());
    EXPECT_GE(n, 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

Key key_field(const krtcc_ioctl_reenc_keys_history& e)
{
    Key k;
    std::copy(std::begin(e.key), std::end(e.key), k.begin());
    return k;
}

TEST(FreshHeader, KuznechikImageByteForByte)
{
    const Key k = key_of(1);
    Meta m = fresh(calg_kuznechik, k);
    const uint8_t sig[] = {'K', 'R', 'T', 'C', 'C', 'H', 'D', 'R'};
    EXPECT_TRUE(std::equal(std::begin(sig), std::end(sig), m.begin()));
    EXPECT_TRUE(krtcc_hdr_check(m.data()));
    EXPECT_EQ(m[8], 0);
    EXPECT_EQ(m[9], 1);
    EXPECT_EQ(m[10], 10);
    EXPECT_EQ(le32(m, 11), 2u);  // algorithm, kept up to date
    EXPECT_EQ(m[15], 20);
    EXPECT_EQ(Meta(m.begin() + 16, m.begin() + 20), (Meta{0xF6, 0xFF, 0x1F, 0x00}));
    EXPECT_TRUE(zero(m, 20, 27));
    EXPECT_EQ(le32(m, 27), 32u);  // hash size, kept up to date
    EXPECT_TRUE(zero(m, 31, 63));
    // the first item: timestamp, algorithm, hash of the key, no wrapped key
    EXPECT_EQ(le32(m, 63), kNow);
    EXPECT_EQ(le32(m, 67), 2u);
    EXPECT_EQ(Meta(m.begin() + 71, m.begin() + 103), hash_of(calg_kuznechik, k));
    EXPECT_TRUE(zero(m, 103, KRTCC_META_SIZE));
}

TEST(FreshHeader, AesImageHasItsChainAfterATwentyByteHash)
{
    const Key k = key_of(2);
    Meta m = fresh(calg_aes, k);
    EXPECT_EQ(le32(m, 27), 20u);
    EXPECT_TRUE(zero(m, 31, 51));
    EXPECT_EQ(le32(m, 55), 3u);
    EXPECT_EQ(Meta(m.begin() + 59, m.begin() + 79), hash_of(calg_aes, k));
    EXPECT_TRUE(zero(m, 79, KRTCC_META_SIZE));
    krtcc_chain ch;
    ASSERT_EQ(krtcc_meta_chain(m.data(), 20, &ch), 0);
    EXPECT_EQ(ch.first, 51u);
    EXPECT_EQ(ch.bytes, 60u);
    EXPECT_EQ(ch.count, 1);
}

TEST(CheckAtCreation, OnlyTheCurrentKeyAndAlgorithmAreAccepted)
{
    Ops ops;
    const Key k = key_of(5);
    Meta m = fresh(calg_kuznechik, k);
    EXPECT_EQ(krtcc_meta_check(m.data(), calg_kuznechik, k.data(), ops.get()), 0);
    EXPECT_EQ(krtcc_meta_check(m.data(), calg_kuznechik, key_of(6).data(), ops.get()), -EKEYREJECTED);
    EXPECT_EQ(krtcc_meta_check(m.data(), calg_magma, k.data(), ops.get()), -EKEYREJECTED);
    EXPECT_EQ(krtcc_meta_check(m.data(), calg_aes, k.data(), ops.get()), -EKEYREJECTED);
    Meta a = fresh(calg_aes, k);
    EXPECT_EQ(krtcc_meta_check(a.data(), calg_aes, k.data(), ops.get()), 0);
    EXPECT_EQ(krtcc_meta_check(a.data(), calg_kuznechik, k.data(), ops.get()), -EKEYREJECTED);
}

TEST(CheckAtCreation, AfterAKeyChangeTheNewKeyIsTheCurrentOne)
{
    Ops ops;
    const Key old_key = key_of(7), new_key = key_of(8);
    Meta m = fresh(calg_kuznechik, old_key);
    ASSERT_EQ(krtcc_meta_push(m.data(), calg_kuznechik, old_key.data(), calg_aes, new_key.data(), ops.get()), 0);
    EXPECT_EQ(krtcc_meta_check(m.data(), calg_aes, new_key.data(), ops.get()), 0);
    EXPECT_EQ(krtcc_meta_check(m.data(), calg_kuznechik, old_key.data(), ops.get()), -EKEYREJECTED);
}

TEST(CheckAtCreation, HeaderFieldsLeftZeroByAnOlderWriterAreAccepted)
{
    Ops ops;
    const Key k = key_of(9);
    Meta m = fresh(calg_kuznechik, k);
    krtcc_put_le32(m.data() + KRTCC_HDR_OFF_ALG, 0);
    krtcc_put_le32(m.data() + KRTCC_HDR_OFF_HASH_SIZE, 0);
    EXPECT_EQ(krtcc_meta_check(m.data(), calg_kuznechik, k.data(), ops.get()), 0);
}

TEST(CheckAtCreation, InconsistentOrBusyHeadersAreRefused)
{
    Ops ops;
    const Key k = key_of(10);
    const struct {
        const char* what;
        size_t off;
        uint32_t value;
        int err;
    } cases[] = {
        {"algorithm field disagrees with the chain", KRTCC_HDR_OFF_ALG, 1, -EUCLEAN},
        {"hash size that no algorithm has", KRTCC_HDR_OFF_HASH_SIZE, 31, -EUCLEAN},
        {"hash size of another algorithm", KRTCC_HDR_OFF_HASH_SIZE, 20, -EUCLEAN},
    };
    for (const auto& c : cases) {
        Meta m = fresh(calg_kuznechik, k);
        krtcc_put_le32(m.data() + c.off, c.value);
        EXPECT_EQ(krtcc_meta_check(m.data(), calg_kuznechik, k.data(), ops.get()), c.err) << c.what;
    }
}

// The check at creation of an image that a re-encryption or an older
// writer left behind: what the device may resume and what it must refuse.
TEST(CheckAtCreation, CraftedAreas)
{
    Ops ops;
    const Key old_key = key_of(30), new_key = key_of(31);
    int alg = -1;
    Key prev{};

    // a run in progress with the current key: accepted, and the key before
    // it (the one the rest of the disk is under) unwraps with that key
    Meta running = fresh(calg_kuznechik, old_key);
    ASSERT_EQ(krtcc_meta_push(running.data(), calg_kuznechik, old_key.data(), calg_aes, new_key.data(), ops.get()), 0);
    const krtcc_reenc_shared_state st{512, 0, 1};
    krtcc_hdr_put_state(running.data(), &st);
    EXPECT_EQ(krtcc_meta_check(running.data(), calg_aes, new_key.data(), ops.get()), 0);
    EXPECT_EQ(krtcc_meta_check(running.data(), calg_kuznechik, old_key.data(), ops.get()), -EKEYREJECTED);
    ASSERT_EQ(krtcc_meta_prev_key(running.data(), calg_aes, new_key.data(), &alg, prev.data(), ops.get()), 0);
    EXPECT_EQ(alg, calg_kuznechik);
    EXPECT_EQ(prev, old_key);

    // a run in progress with a single item: the key passes, but there is no
    // previous key to resume with (the driver refuses it as damaged)
    Meta single = fresh(calg_kuznechik, old_key);
    krtcc_hdr_put_state(single.data(), &st);
    EXPECT_EQ(krtcc_meta_check(single.data(), calg_kuznechik, old_key.data(), ops.get()), 0);
    EXPECT_EQ(krtcc_meta_prev_key(single.data(), calg_kuznechik, old_key.data(), &alg, prev.data(), ops.get()),
              -ENOENT);

    // hash size 0: an AES image (chain after 20 bytes) met with a Kuznechik
    // key is another algorithm, not damage; and the other way round
    const struct {
        int image_alg, asked_alg;
    } other_size[] = {{calg_aes, calg_kuznechik}, {calg_magma, calg_aes}};
    for (const auto& c : other_size) {
        Meta m = fresh(c.image_alg, old_key);
        krtcc_put_le32(m.data() + KRTCC_HDR_OFF_ALG, 0);
        krtcc_put_le32(m.data() + KRTCC_HDR_OFF_HASH_SIZE, 0);
        EXPECT_EQ(krtcc_meta_check(m.data(), c.image_alg, old_key.data(), ops.get()), 0) << c.image_alg;
        EXPECT_EQ(krtcc_meta_check(m.data(), c.asked_alg, old_key.data(), ops.get()), -EKEYREJECTED)
            << c.image_alg << " asked as " << c.asked_alg;
    }

    // hash size 0 and a chain that walks at neither size
    Meta neither = fresh(calg_kuznechik, old_key);
    krtcc_put_le32(neither.data() + KRTCC_HDR_OFF_HASH_SIZE, 0);
    krtcc_put_le32(neither.data() + KRTCC_HDR_OFF_ALG, 0);
    krtcc_put_le32(neither.data() + 63 + 4, 9);  // the item at 32
    krtcc_put_le32(neither.data() + 51 + 4, 9);  // and what would be one at 20
    EXPECT_EQ(krtcc_meta_check(neither.data(), calg_kuznechik, old_key.data(), ops.get()), -EUCLEAN);
    EXPECT_EQ(krtcc_meta_check(neither.data(), calg_aes, old_key.data(), ops.get()), -EUCLEAN);
}

// A run's position past the end of the device is damaged metadata, in
// either direction and whether or not a chunk is in work; a run at the very
// end (every chunk done, the header not yet idle) or an idle header is not.
TEST(CheckAtCreation, ARunPastTheEndOfTheDeviceIsDamaged)
{
    constexpr u64 capacity = 1024;
    const struct {
        uint32_t position;
        uint8_t in_progress;
        int err;
    } cases[] = {
        {1025, 1, -EUCLEAN}, {1324, 1, -EUCLEAN}, {0xFFFFFFFF, 1, -EUCLEAN}, {1024, 1, 0}, {1023, 1, 0}, {0, 1, 0},
        {1025, 0, 0},        {0, 0, 0},
    };
    for (const auto& c : cases) {
        for (const uint8_t cancel : {0, 1}) {
            for (const uint8_t in_work : {0, 1}) {
                Meta m = fresh(calg_kuznechik, key_of(40));
                const krtcc_reenc_shared_state st{c.position, cancel, c.in_progress};
                krtcc_hdr_put_state(m.data(), &st);
                m[KRTCC_HDR_OFF_OSH_VALID] = in_work;
                EXPECT_EQ(krtcc_hdr_check_state(m.data(), capacity), c.err)
                    << "position " << c.position << (c.in_progress ? " in progress" : " idle")
                    << (cancel ? ", rolling back" : "") << (in_work ? ", a chunk in work" : "");
            }
        }
    }
    // the device's own end decides, whatever the header recorded at
    // initialisation
    Meta m = fresh(calg_kuznechik, key_of(41));
    const krtcc_reenc_shared_state st{2000, 0, 1};
    krtcc_hdr_put_state(m.data(), &st);
    EXPECT_EQ(krtcc_hdr_check_state(m.data(), 2000), 0);
    EXPECT_EQ(krtcc_hdr_check_state(m.data(), 1999), -EUCLEAN);
}

TEST(KeyHistory, PushThenListGivesNewKeyThenOldKey)
{
    Ops ops;
    const Key k1 = key_of(11), k2 = key_of(12);
    Meta m = fresh(calg_kuznechik, k1);
    ASSERT_EQ(krtcc_meta_push(m.data(), calg_kuznechik, k1.data(), calg_kuznechik, k2.data(), ops.get()), 0);
    krtcc_chain ch;
    ASSERT_EQ(krtcc_meta_find(m.data(), calg_kuznechik, &ch), 0);
    EXPECT_EQ(ch.count, 2);
    EXPECT_EQ(ch.bytes, 144u);
    // the old key is stored wrapped: Kuznechik-CBC with a zero IV under the new key
    Key wrapped = k1;
    ASSERT_EQ(krtcc_host_cbc(calg_kuznechik, k2.data(), wrapped.data(), 32, 1), 0);
    EXPECT_TRUE(std::equal(wrapped.begin(), wrapped.end(), m.begin() + 63 + 8 + 32));
    auto keys = keys_of(m, calg_kuznechik, k2);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(key_field(keys[0]), k2);
    EXPECT_EQ(key_field(keys[1]), k1);
    EXPECT_EQ(keys[0].timestamp, kNow);
    EXPECT_EQ(keys[1].alg_id, calg_kuznechik);
}

TEST(KeyHistory, PopUndoesPushByteForByte)
{
    const struct {
        int from, to;
    } cases[] = {
        {calg_kuznechik, calg_kuznechik},
        {calg_kuznechik, calg_aes},
        {calg_aes, calg_magma},
        {calg_magma, calg_kuznechik},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        Ops ops;
        const Key k1 = key_of(13), k2 = key_of(14);
        Meta m = fresh(c.from, k1);
        const Meta before = m;
        ASSERT_EQ(krtcc_meta_push(m.data(), c.from, k1.data(), c.to, k2.data(), ops.get()), 0);
        EXPECT_EQ(le32(m, KRTCC_HDR_OFF_ALG), static_cast<uint32_t>(c.to));
        EXPECT_EQ(le32(m, KRTCC_HDR_OFF_HASH_SIZE), static_cast<uint32_t>(krtcc_hash_size(c.to)));
        int alg = -1;
        Key back{};
        ASSERT_EQ(krtcc_meta_pop(m.data(), c.to, k2.data(), &alg, back.data(), ops.get()), 0);
        EXPECT_EQ(alg, c.from);
        EXPECT_EQ(back, k1);
        EXPECT_EQ(m, before);
    }
}

TEST(KeyHistory, ChangingToAndFromAesMovesTheChainTwelveBytes)
{
    Ops ops;
    const Key k1 = key_of(15), k2 = key_of(16), k3 = key_of(17);
    Meta m = fresh(calg_kuznechik, k1);
    ASSERT_EQ(krtcc_meta_push(m.data(), calg_kuznechik, k1.data(), calg_aes, k2.data(), ops.get()), 0);
    krtcc_chain ch;
    ASSERT_EQ(krtcc_meta_find(m.data(), calg_aes, &ch), 0);
    EXPECT_EQ(ch.first, 51u);
    EXPECT_EQ(le32(m, 51 + 4), static_cast<uint32_t>(calg_kuznechik));
    ASSERT_EQ(krtcc_meta_push(m.data(), calg_aes, k2.data(), calg_kuznechik, k3.data(), ops.get()), 0);
    ASSERT_EQ(krtcc_meta_find(m.data(), calg_kuznechik, &ch), 0);
    EXPECT_EQ(ch.first, 63u);
    EXPECT_EQ(ch.count, 3);
    EXPECT_EQ(ch.bytes, 72u + 60u + 72u);
    EXPECT_TRUE(zero(m, 31, 63));
    EXPECT_TRUE(zero(m, 63 + ch.bytes, KRTCC_META_SIZE));
    auto keys = keys_of(m, calg_kuznechik, k3);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(key_field(keys[0]), k3);
    EXPECT_EQ(key_field(keys[1]), k2);
    EXPECT_EQ(keys[1].alg_id, calg_aes);
    EXPECT_EQ(key_field(keys[2]), k1);
}

TEST(KeyHistory, PushOldMakesThePreviousKeyCurrentAgain)
{
    Ops ops;
    const Key k1 = key_of(18), k2 = key_of(19);
    Meta m = fresh(calg_magma, k1);
    int alg = -1;
    Key got{};
    EXPECT_EQ(krtcc_meta_push_old(m.data(), calg_magma, k1.data(), &alg, got.data(), ops.get()), -ENOENT);
    ASSERT_EQ(krtcc_meta_push(m.data(), calg_magma, k1.data(), calg_kuznechik, k2.data(), ops.get()), 0);
    ASSERT_EQ(krtcc_meta_push_old(m.data(), calg_kuznechik, k2.data(), &alg, got.data(), ops.get()), 0);
    EXPECT_EQ(alg, calg_magma);
    EXPECT_EQ(got, k1);
    EXPECT_EQ(krtcc_meta_check(m.data(), calg_magma, k1.data(), ops.get()), 0);
    auto keys = keys_of(m, calg_magma, k1);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(key_field(keys[0]), k1);
    EXPECT_EQ(key_field(keys[1]), k2);
    EXPECT_EQ(key_field(keys[2]), k1);
}

TEST(KeyHistory, PopOfASingleItemDoesNothing)
{
    Ops ops;
    const Key k = key_of(20);
    Meta m = fresh(calg_kuznechik, k);
    const Meta before = m;
    int alg = -1;
    Key got{};
    EXPECT_EQ(krtcc_meta_pop(m.data(), calg_kuznechik, k.data(), &alg, got.data(), ops.get()), -ENOENT);
    EXPECT_EQ(m, before);
}

TEST(KeyHistory, SeventyItemsFitAndTheSeventyFirstIsRefused)
{
    Ops ops;
    Key cur = key_of(0);
    Meta m = fresh(calg_kuznechik, cur);
    for (int i = 1; i < 70; i++) {
        Key next = key_of(static_cast<uint8_t>(i));
        ASSERT_EQ(krtcc_meta_push(m.data(), calg_kuznechik, cur.data(), calg_kuznechik, next.data(), ops.get()), 0)
            << "item " << i + 1;
        cur = next;
    }
    krtcc_chain ch;
    ASSERT_EQ(krtcc_meta_find(m.data(), calg_kuznechik, &ch), 0);
    EXPECT_EQ(ch.count, 70);
    EXPECT_EQ(31u + 32u + ch.bytes, 5103u);
    const Meta before = m;
    EXPECT_EQ(krtcc_meta_push(m.data(), calg_kuznechik, cur.data(), calg_kuznechik, key_of(200).data(), ops.get()),
              -ENOMEM);
    EXPECT_EQ(m, before);
    // an AES item is smaller, but 31 + 20 + 5040 + 60 is still past the area
    EXPECT_EQ(krtcc_meta_push(m.data(), calg_kuznechik, cur.data(), calg_aes, key_of(201).data(), ops.get()), -ENOMEM);
    EXPECT_EQ(m, before);
}

TEST(KeyHistory, AFailedPushChangesNothing)
{
    const Key k1 = key_of(21), k2 = key_of(22);
    for (int fail_at = 0; fail_at < 2; fail_at++) {
        Ops ops;
        Meta m = fresh(calg_kuznechik, k1);
        const Meta before = m;
        ops.fail_after = fail_at;
        EXPECT_EQ(krtcc_meta_push(m.data(), calg_kuznechik, k1.data(), calg_aes, k2.data(), ops.get()), -ENOMEM);
        EXPECT_EQ(m, before) << "failure at crypto call " << fail_at;
    }
}

// An older key is used only once it proves itself by the hash its item
// stores: unwrapped under a key it was not wrapped under (a chain a torn
// change left longer than the device knows), or from a damaged item, it is
// refused, and the area is left as it was.
TEST(KeyHistory, AnOlderKeyThatDoesNotProveItselfIsNeverUsed)
{
    const Key k1 = key_of(26), k2 = key_of(27), k3 = key_of(28);
    const struct {
        const char* what;
        void (*apply)(Meta&);
    } damages[] = {
        // the item before the last: 63 + 72; its wrapped field at 40 in it
        {"a bit of the wrapped key flipped", [](Meta& m) { m[63 + 72 + 40] ^= 1; }},
        {"a bit of the stored hash flipped", [](Meta& m) { m[63 + 72 + 8] ^= 1; }},
        {"the key wrapped under another key",
         [](Meta& m) {
             Key other = key_of(29);
             ASSERT_EQ(krtcc_host_cbc(calg_kuznechik, key_of(30).data(), other.data(), 32, 1), 0);
             std::copy(other.begin(), other.end(), m.begin() + 63 + 72 + 40);
         }},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        Ops ops;
        Meta m = fresh(calg_kuznechik, k1);
        ASSERT_EQ(krtcc_meta_push(m.data(), calg_kuznechik, k1.data(), calg_kuznechik, k2.data(), ops.get()), 0);
        ASSERT_EQ(krtcc_meta_push(m.data(), calg_kuznechik, k2.data(), calg_kuznechik, k3.data(), ops.get()), 0);
        d.apply(m);
        const Meta before = m;
        int alg = -1;
        Key got{};
        std::vector<krtcc_ioctl_reenc_keys_history> keys(90);
        EXPECT_EQ(krtcc_meta_check(m.data(), calg_kuznechik, k3.data(), ops.get()), 0) << "the current key is sound";
        EXPECT_EQ(krtcc_meta_prev_key(m.data(), calg_kuznechik, k3.data(), &alg, got.data(), ops.get()), -EUCLEAN);
        EXPECT_EQ(got, Key{}) << "nothing of it is handed out";
        EXPECT_EQ(krtcc_meta_push_old(m.data(), calg_kuznechik, k3.data(), &alg, got.data(), ops.get()), -EUCLEAN);
        EXPECT_EQ(krtcc_meta_pop(m.data(), calg_kuznechik, k3.data(), &alg, got.data(), ops.get()), -EUCLEAN);
        EXPECT_EQ(krtcc_meta_keys(m.data(), calg_kuznechik, k3.data(), keys.data(), 90, ops.get()), -EUCLEAN);
        EXPECT_EQ(m, before);
    }
}

// CRC-32 (seed ~0, no final inversion) computed bit by bit, as the seal's
// is written.
uint32_t crc_of(const uint8_t* p, size_t n)
{
    uint32_t crc = ~0u;
    while (n--) {
        crc ^= *p++;
        for (int i = 0; i < 8; i++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return crc;
}

// The binding of a sealed area is the end of its chain and the CRC of
// every byte of it past sector 0, as images written so far carry it: the
// last item's wrapped field, left out of the CRC, is zero in every such
// area.  With that field written (a change torn after sectors 1 to 9
// landed), the old seal still binds the old chain, ending where it records,
// and the field is cleared to make the area as it was sealed.
TEST(HeaderSeal, TheBindingIsEveryByteOfTheChainPastSectorZero)
{
    Ops ops;
    for (unsigned n : {3u, 6u, 7u, 8u, 30u, 56u, 60u}) {
        SCOPED_TRACE(std::to_string(n) + " items");
        Key cur = key_of(0);
        Meta m = fresh(calg_kuznechik, cur);
        for (unsigned i = 1; i < n; i++) {
            const Key next = key_of(static_cast<uint8_t>(i));
            ASSERT_EQ(krtcc_meta_push(m.data(), calg_kuznechik, cur.data(), calg_kuznechik, next.data(), ops.get()), 0);
            cur = next;
        }
        const uint32_t end = 63 + 72 * n;
        ASSERT_EQ(krtcc_meta_seal(m.data(), calg_kuznechik), 0);
        EXPECT_EQ(m[KRTCC_HDR_OFF_OSH_VALID], KRTCC_OSH_BOUND);
        EXPECT_EQ(le32(m, KRTCC_BIND_OFF_END), end);
        EXPECT_EQ(le32(m, KRTCC_BIND_OFF_CRC), end > 512 ? crc_of(m.data() + 512, end - 512) : ~0u);
        EXPECT_TRUE(zero(m, KRTCC_BIND_OFF_CRC + 4, 63));
        EXPECT_EQ(krtcc_meta_check(m.data(), calg_kuznechik, cur.data(), ops.get()), 0);

        // the push of a change torn there: the old last item's wrapped field
        // and the new item, with the old seal
        Meta torn = m;
        ASSERT_EQ(
            krtcc_meta_push(torn.data(), calg_kuznechik, cur.data(), calg_kuznechik, key_of(99).data(), ops.get()), 0);
        std::copy(m.begin(), m.begin() + 512, torn.begin());
        EXPECT_EQ(krtcc_meta_check(torn.data(), calg_kuznechik, cur.data(), ops.get()), 0);
        EXPECT_EQ(krtcc_meta_check(torn.data(), calg_kuznechik, key_of(99).data(), ops.get()), -EKEYREJECTED);
        krtcc_chain ch;
        ASSERT_EQ(krtcc_meta_find(torn.data(), calg_kuznechik, &ch), 0);
        EXPECT_EQ(ch.count, n);
        EXPECT_EQ(krtcc_meta_clear_stale(torn.data(), calg_kuznechik), end > 512 ? 1 : 0);
        EXPECT_EQ(krtcc_meta_clear_stale(torn.data(), calg_kuznechik), 0);
        EXPECT_TRUE(std::equal(m.begin(), m.begin() + end, torn.begin())) << "the area as it was sealed";
        // any other byte of the chain past sector 0 breaks the binding
        if (end > 512) {
            torn[end - 40] ^= 1;
            EXPECT_EQ(krtcc_meta_find(torn.data(), calg_kuznechik, &ch), -EUCLEAN);
            EXPECT_EQ(krtcc_meta_check(torn.data(), calg_kuznechik, cur.data(), ops.get()), -EUCLEAN);
        }
    }
}

// Before a START or a CANCEL uses the area, a live device checks it is
// the area it runs on; anything else is refused (-ESTALE) as an area a
// change left behind whose undo did not land.
TEST(CheckLive, OnlyTheAreaTheDeviceRunsOnIsUsed)
{
    Ops ops;
    const Key k1 = key_of(31), k2 = key_of(32);
    Meta m = fresh(calg_kuznechik, k1);
    ASSERT_EQ(krtcc_meta_push(m.data(), calg_kuznechik, k1.data(), calg_aes, k2.data(), ops.get()), 0);
    const krtcc_reenc_shared_state at{768, 0, 1};
    krtcc_hdr_put_state(m.data(), &at);
    ASSERT_EQ(krtcc_meta_seal(m.data(), calg_aes), 0);
    const struct {
        const char* what;
        krtcc_reenc_shared_state st;
        uint32_t fence_start, fence_count;
        int alg;
        Key key;
        int err;
    } cases[] = {
        {"its own state and key", at, 0, 0, calg_aes, k2, 0},
        {"another key", at, 0, 0, calg_aes, k1, -ESTALE},
        {"another algorithm", at, 0, 0, calg_kuznechik, k2, -ESTALE},
        {"idle", {0, 0, 0}, 0, 0, calg_aes, k2, -ESTALE},
        {"rolling back", {768, 1, 1}, 0, 0, calg_aes, k2, -ESTALE},
        {"another R", {1024, 0, 1}, 0, 0, calg_aes, k2, -ESTALE},
        // a chunk fenced off after its header write failed: R on either edge
        {"R past the fenced chunk", {1024, 0, 1}, 768, 256, calg_aes, k2, 0},
        {"R before the fenced chunk", at, 768, 256, calg_aes, k2, 0},
        {"R past another chunk", {1280, 0, 1}, 1024, 256, calg_aes, k2, -ESTALE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(krtcc_meta_check_live(m.data(), c.alg, c.key.data(), &c.st, c.fence_start, c.fence_count, ops.get()),
                  c.err)
            << c.what;

    Meta torn = m;
    torn[KRTCC_BIND_OFF_CRC] ^= 1;
    EXPECT_EQ(krtcc_meta_check_live(torn.data(), calg_aes, k2.data(), &at, 0, 0, ops.get()), -EUCLEAN)
        << "a binding that does not hold";
    // the wrapped field a torn change left: bound, but not yet cleared by an ADD
    torn = m;
    krtcc_chain ch;
    ASSERT_EQ(krtcc_meta_find(torn.data(), calg_aes, &ch), 0);
    std::fill_n(torn.begin() + ch.last + 8 + 20, 32, 0x5A);
    EXPECT_EQ(krtcc_meta_check(torn.data(), calg_aes, k2.data(), ops.get()), 0);
    EXPECT_EQ(krtcc_meta_check_live(torn.data(), calg_aes, k2.data(), &at, 0, 0, ops.get()), -ESTALE);
    torn = m;
    std::fill_n(torn.begin(), 8, 0);
    EXPECT_EQ(krtcc_meta_check_live(torn.data(), calg_aes, k2.data(), &at, 0, 0, ops.get()), -EUCLEAN)
        << "no signature";
}

// Damaged chains: every walk stays inside the area and reports -EUCLEAN.
TEST(DamagedChain, EveryOperationReportsItAndNoneReadsPastTheArea)
{
    const Key k = key_of(23);
    struct Damage {
        const char* what;
        void (*apply)(Meta&);
    };
    const Damage damages[] = {
        {"item with an unknown algorithm", [](Meta& m) { krtcc_put_le32(m.data() + 67, 7); }},
        {"no last item before the end of the area",
         [](Meta& m) {
             // 66 items of 72 bytes and 5 of 60, none the last: the chain
             // reaches byte 5115, where no item header fits any more
             size_t off = 63;
             for (int i = 0; i < 71; i++) {
                 int alg = i < 66 ? calg_kuznechik : calg_aes;
                 size_t size = static_cast<size_t>(krtcc_khi_size(alg));
                 krtcc_put_le32(m.data() + off + 4, static_cast<uint32_t>(alg));
                 std::fill(m.begin() + off + size - 32, m.begin() + off + size, 0x5A);
                 off += size;
             }
             EXPECT_EQ(off, 5115u);
         }},
        {"last item running past the area",
         [](Meta& m) {
             size_t off = 63;
             for (; off + 72 <= KRTCC_META_SIZE; off += 72) {
                 krtcc_put_le32(m.data() + off + 4, calg_kuznechik);
                 std::fill(m.begin() + off + 40, m.begin() + off + 72, 0x5A);
             }
             // 17 bytes are left: an item header that announces 72
             krtcc_put_le32(m.data() + off + 4, calg_kuznechik);
         }},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        Ops ops;
        Meta m = fresh(calg_kuznechik, k);
        d.apply(m);
        krtcc_chain ch;
        int alg;
        Key out{};
        std::vector<krtcc_ioctl_reenc_keys_history> keys(90);
        EXPECT_EQ(krtcc_meta_find(m.data(), calg_kuznechik, &ch), -EUCLEAN);
        EXPECT_EQ(krtcc_meta_check(m.data(), calg_kuznechik, k.data(), ops.get()), -EUCLEAN);
        const Meta before = m;
        EXPECT_EQ(krtcc_meta_push(m.data(), calg_kuznechik, k.data(), calg_kuznechik, key_of(24).data(), ops.get()),
                  -EUCLEAN);
        EXPECT_EQ(krtcc_meta_pop(m.data(), calg_kuznechik, k.data(), &alg, out.data(), ops.get()), -EUCLEAN);
        EXPECT_EQ(krtcc_meta_keys(m.data(), calg_kuznechik, k.data(), keys.data(), 90, ops.get()), -EUCLEAN);
        EXPECT_EQ(m, before);
    }
}

TEST(Header, OnlyTheSignatureMakesAnAreaOurs)
{
    Meta m(KRTCC_META_SIZE, 0);
    EXPECT_FALSE(krtcc_hdr_check(m.data()));
    EXPECT_TRUE(krtcc_meta_all_zero(m.data(), m.size()));
    m[5119] = 1;
    EXPECT_FALSE(krtcc_meta_all_zero(m.data(), m.size()));
    Meta f = fresh(calg_aes, key_of(25));
    EXPECT_TRUE(krtcc_hdr_check(f.data()));
    f[7] ^= 1;
    EXPECT_FALSE(krtcc_hdr_check(f.data()));
}

}  // namespace
