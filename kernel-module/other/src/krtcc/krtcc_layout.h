/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The metadata at the start of an image (backing sectors 0 to 9, in clear):
 * a 31-byte header, the hash of the re-encryption chunk in flight, and the
 * key history, a chain of items one per key the image has had, each older
 * key stored wrapped under the key that followed it.  The last item of the
 * chain (wrapped field all zero) stands for the current key.
 *
 * These functions work on a 5120-byte buffer only.  Hashing and wrapping
 * keys is done by the caller's crypto through struct krtcc_meta_ops, so the
 * same code runs in the driver and in host tests and tools.  Every walk of
 * the chain stays inside the buffer; a damaged chain gives -EUCLEAN.  An
 * operation that fails leaves the buffer as it was.
 */
#ifndef KRTCC_LAYOUT_H
#define KRTCC_LAYOUT_H

#include "krtcc_types.h"

#define KRTCC_RESERVED_SECTORS 10
#define KRTCC_META_SIZE	       5120
#define KRTCC_HDR_SIG	       0x524448434354524BULL /* "KRTCCHDR", little-endian */
#define KRTCC_HDR_VER_HI       0
#define KRTCC_HDR_VER_LO       1
#define KRTCC_HDR_KHS	       20 /* keys_history_size as written */
#define KRTCC_MAX_HASH_SIZE    32

/* Byte offsets of the header fields. */
#define KRTCC_HDR_OFF_SIG	0
#define KRTCC_HDR_OFF_VER_HI	8
#define KRTCC_HDR_OFF_VER_LO	9
#define KRTCC_HDR_OFF_RESERVED	10
#define KRTCC_HDR_OFF_ALG	11
#define KRTCC_HDR_OFF_KHS	15
#define KRTCC_HDR_OFF_CAPACITY	16
#define KRTCC_HDR_OFF_OSH_VALID 20
#define KRTCC_HDR_OFF_STATE	21
#define KRTCC_HDR_OFF_HASH_SIZE 27
#define KRTCC_HDR_SIZE		31

/* Key-history item: timestamp, alg_id, key hash, wrapped key. */
#define KRTCC_KHI_OFF_TIME 0
#define KRTCC_KHI_OFF_ALG  4
#define KRTCC_KHI_OFF_HASH 8
#define KRTCC_KHI_HEAD	   8

struct krtcc_meta_ops {
	void *opaque;
	/* The hash of a key in clear with the hash of algorithm alg. */
	int (*key_hash)(void *opaque, int alg, const u8 *key, u8 *out);
	/*
	 * CBC over the 32 bytes of buf in place, with an all-zero IV, by the
	 * cipher of algorithm alg keyed with key itself (no sector key).
	 */
	int (*key_wrap)(void *opaque, int alg, const u8 *key, u8 *buf, bool encrypt);
	/* Seconds since the Unix epoch. */
	u32 (*now)(void *opaque);
};

/* Where the chain lies and what it holds. */
struct krtcc_chain {
	u32 first; /* offset of the first item */
	u32 last;  /* offset of the last item (the current key) */
	u32 prev;  /* offset of the item before the last; 0 with one item */
	u32 bytes; /* length of the chain, every item included */
	u16 count; /* items, the last one included */
};

/* Sizes by algorithm: key 32; hash 32 (Streebog-256) or 20 (SHA-1). */
int krtcc_hash_size(int alg);
int krtcc_key_size(int alg);
int krtcc_khi_size(int alg);

bool krtcc_hdr_check(const u8 *meta);
bool krtcc_meta_all_zero(const u8 *meta, size_t len);
void krtcc_hdr_get_state(const u8 *meta, struct krtcc_reenc_shared_state *st);
void krtcc_hdr_put_state(u8 *meta, const struct krtcc_reenc_shared_state *st);

/*
 * Walks the chain that starts after a hash of hash_size bytes: up to the
 * first item whose wrapped field is zero, or, under a sealed header, up to
 * the end it records, where the binding must hold (KRTCC_OSH_BOUND).  0,
 * or -EUCLEAN when an item has an unknown algorithm, runs past the area,
 * the area ends before a last item, or a seal binds no such chain.
 */
int krtcc_meta_chain(const u8 *meta, int hash_size, struct krtcc_chain *ch);

/*
 * Finds the chain of an image whose current algorithm is cur_alg: it lies
 * after a hash of that algorithm's size, and its last item must be of
 * cur_alg.  The header's alg_id and hash_size, where set, must agree.
 * 0 or -EUCLEAN.
 */
int krtcc_meta_find(const u8 *meta, int cur_alg, struct krtcc_chain *ch);

/* Fills a fresh area for a device of alg with key and capacity sectors. */
int krtcc_meta_init(u8 *meta, int alg, const u8 *key, u32 capacity,
		    const struct krtcc_meta_ops *ops);

/*
 * Checks an image that carries the signature against the algorithm and key
 * a device is being created with: 0; -EKEYREJECTED when the current key of
 * the history is another key or algorithm; -EUCLEAN for an inconsistent
 * header, a damaged chain or a sealed header whose binding does not hold
 * (a change torn by a crash).  A header that records no hash size (0) has
 * its chain looked for after a hash of either size.  A re-encryption in
 * progress is the caller's to resume (krtcc_meta_prev_key).
 */
int krtcc_meta_check(const u8 *meta, int alg, const u8 *key, const struct krtcc_meta_ops *ops);

/*
 * The area on the disk against the live device that is about to use it
 * for a start or a cancel: the device's algorithm and key (current), its
 * state st, and the chunk it fenced off (fence_count 0: none), at either
 * edge of which the header may put R.  The area must be the one the
 * device runs on: its binding holding, the current key's hash that of
 * key, the last item's wrapped field clear (krtcc_meta_clear_stale), the
 * run in progress or not, its direction and R as st.  0; -ESTALE when it
 * differs (a change whose undo did not land); -EUCLEAN for damaged ones.
 */
int krtcc_meta_check_live(const u8 *meta, int alg, const u8 *key,
			  const struct krtcc_reenc_shared_state *st, u32 fence_start,
			  u32 fence_count, const struct krtcc_meta_ops *ops);

/*
 * A sealed header binds its chain up to the end it records, whatever the
 * last item's wrapped field holds: a change torn after its sectors 1 to 9
 * landed leaves there the key it wrapped.  Once a header without the seal
 * is written, that field would end the chain no more, so the ADD that
 * takes such an area clears it in meta: 1 when it did (the caller writes
 * sectors 1 to 9 back before any such header), 0 when it was clear, or
 * -EUCLEAN.
 */
int krtcc_meta_clear_stale(u8 *meta, int alg);

/*
 * The re-encryption state of a header against a device of capacity
 * sectors: 0, or -EUCLEAN when it records a run in progress whose position
 * lies past the end of the device (no such run can have been written).
 */
int krtcc_hdr_check_state(const u8 *meta, u64 capacity);

/*
 * Makes (new_alg, new_key) current: the current key cur_key (of the last
 * item's algorithm) is wrapped under the new key into the last item, a new
 * item is added, and the chain moves when the hash size changes.  -ENOMEM
 * when the area has no room for it.  A seal goes with the chain it bound
 * (is_osh_valid 0): the writer seals the area anew.  So does a pop's.
 */
int krtcc_meta_push(u8 *meta, int cur_alg, const u8 *cur_key, int new_alg, const u8 *new_key,
		    const struct krtcc_meta_ops *ops);

/*
 * The key before the current one, unwrapped with cur_key: its algorithm
 * and key.  -ENOENT with a single item; -EUCLEAN when the key unwrapped
 * is not the one whose hash its item stores (cur_key is not the key it
 * was wrapped under).  Every unwrap of an older key (the pop, the pushes
 * of the old key, the list of keys) is proven the same way.
 */
int krtcc_meta_prev_key(const u8 *meta, int cur_alg, const u8 *cur_key, int *alg, u8 *key,
			const struct krtcc_meta_ops *ops);

/*
 * Pushes the previous key again (cancelling a key change) and returns it,
 * now current; -ENOENT with one item.
 */
int krtcc_meta_push_old(u8 *meta, int cur_alg, const u8 *cur_key, int *alg, u8 *key,
			const struct krtcc_meta_ops *ops);

/*
 * Undoes the last push: the item before the last becomes the last again.
 * The restored algorithm and key are returned for the caller's contexts.
 * -ENOENT with a single item.
 */
int krtcc_meta_pop(u8 *meta, int cur_alg, const u8 *cur_key, int *alg, u8 *key,
		   const struct krtcc_meta_ops *ops);

/*
 * Every key of the chain in clear, newest first, at most max entries;
 * returns the number written.
 */
int krtcc_meta_keys(const u8 *meta, int cur_alg, const u8 *cur_key,
		    struct krtcc_ioctl_reenc_keys_history *out, int max,
		    const struct krtcc_meta_ops *ops);

/*
 * Re-encryption moves through the data area in chunks.  A forward run
 * (no cancel) goes up from R to the run's extent; a roll-back (cancel)
 * goes down from R to 0, each chunk [max(0, R - 256), R), so it never
 * touches a sector at or above the R where it was cancelled.  After each
 * chunk R becomes next, and the key rule below holds again.
 */
#define KRTCC_CHUNK_SECTORS 256

/*
 * is_osh_valid: 0 no chunk in work; 1 orig_sec_hash holds the hash of the
 * chunk as read; 2 besides, the last KRTCC_CHECK_SIZE bytes of the area
 * (backing sectors 8 and 9) hold a check value of each of its sectors as
 * read: the CRC-32 (little-endian, seed ~0) of the sector's ciphertext, 4
 * bytes little-endian, sector i at KRTCC_CHECK_OFF + 4 i.  They tell, for
 * a write the crash tore, which sectors were rewritten; orig_sec_hash then
 * proves the chunk put together again.  A run whose chain reaches past
 * KRTCC_CHECK_OFF (more than 56 items of 72 bytes) writes 1, and a torn
 * chunk of it is refused.
 */
#define KRTCC_OSH_CHUNK	  1
#define KRTCC_OSH_SECTORS 2
#define KRTCC_CHECK_OFF	  4096
#define KRTCC_CHECK_SIZE  (KRTCC_META_SIZE - KRTCC_CHECK_OFF)

/*
 * A change of the area that spans several sectors (a key pushed with a
 * run's start or its cancel) commits with the single write of sector 0.
 * is_osh_valid 3 says no chunk is in work and orig_sec_hash holds what
 * binds the rest of the area to this header: the end of the chain (byte
 * offset, 4 bytes little-endian) and the CRC-32 (seed ~0) of the chain's
 * bytes past sector 0 (4 bytes), the last item's wrapped field taken as
 * zero.  The chain of a sealed header ends at that end.  The writer seals
 * the area as it is into sector 0, writes and flushes sectors 1 to 9 of
 * the changed area, then writes its sealed sector 0.  A change that keeps
 * the hash size changes nothing of the old chain but that last wrapped
 * field, so a crash leaves a sector 0 whose binding holds: the state
 * before or after.  One between 20- and 32-byte hashes moves the whole
 * chain: a crash amid its sectors 1 to 9 leaves a binding that fails,
 * which is refused as damaged rather than read under a guessed key.  A
 * header without the binding (0, 1 or 2, as older writers and each chunk
 * leave it) is read as it always was.
 */
#define KRTCC_OSH_BOUND	   3
#define KRTCC_BIND_OFF_END KRTCC_HDR_SIZE
#define KRTCC_BIND_OFF_CRC (KRTCC_HDR_SIZE + 4)

/* A chunk is in work: its hash (and maybe the sectors' checks) are recorded. */
static inline bool krtcc_hdr_chunk_in_work(const u8 *meta)
{
	return meta[KRTCC_HDR_OFF_OSH_VALID] == KRTCC_OSH_CHUNK ||
	       meta[KRTCC_HDR_OFF_OSH_VALID] == KRTCC_OSH_SECTORS;
}

/*
 * Seals the area of an image whose current algorithm is cur_alg: 0,
 * -EUCLEAN for a damaged chain, -EBUSY while a chunk is in work (its
 * record holds the field).
 */
int krtcc_meta_seal(u8 *meta, int cur_alg);

struct krtcc_chunk {
	u32 start; /* first device sector */
	u32 count; /* sectors */
	u32 next;  /* R once the chunk is done */
};

/* The next chunk of the run st records over extent sectors; false when it is done. */
bool krtcc_reenc_chunk(const struct krtcc_reenc_shared_state *st, u32 extent,
		       struct krtcc_chunk *c);

/* Which of the two main contexts covers a device sector (0 current key). */
static inline int krtcc_ctx_entry(const struct krtcc_reenc_shared_state *st, u64 sector)
{
	int c;

	if (!st->is_reenc_in_progress)
		return 0;
	c = st->is_cancel ? 1 : 0;
	return sector < st->reenc_sector ? c : 1 - c;
}

/*
 * How many of the n sectors from sector use the same context as the
 * first one: a run that straddles the re-encryption position is split there.
 */
static inline u32 krtcc_ctx_run(const struct krtcc_reenc_shared_state *st, u64 sector, u32 n)
{
	if (st->is_reenc_in_progress && sector < st->reenc_sector && st->reenc_sector - sector < n)
		return (u32)(st->reenc_sector - sector);
	return n;
}

#endif /* KRTCC_LAYOUT_H */
