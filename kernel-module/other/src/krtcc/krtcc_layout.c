// SPDX-License-Identifier: GPL-2.0
#include "krtcc_layout.h"

#define KRTCC_MAX_ITEMS (KRTCC_META_SIZE / (KRTCC_KHI_HEAD + 20 + KRTCC_KEY_SIZE) + 1)

/* Bytes of a sector of the area: a change commits by rewriting its sector 0 alone. */
#define KRTCC_AREA_SECTOR (KRTCC_META_SIZE / KRTCC_RESERVED_SECTORS)

static void krtcc_wipe(void *p, size_t n)
{
	volatile u8 *v = p;

	while (n--)
		*v++ = 0;
}

static bool krtcc_equal(const u8 *a, const u8 *b, size_t n)
{
	u8 d = 0;

	while (n--)
		d |= *a++ ^ *b++;
	return d == 0;
}

int krtcc_hash_size(int alg)
{
	switch (alg) {
	case calg_zmh2:
	case calg_magma:
	case calg_kuznechik:
		return 32;
	case calg_aes:
		return 20;
	default:
		return -EINVAL;
	}
}

int krtcc_key_size(int alg)
{
	return krtcc_hash_size(alg) < 0 ? -EINVAL : KRTCC_KEY_SIZE;
}

int krtcc_khi_size(int alg)
{
	int h = krtcc_hash_size(alg);

	return h < 0 ? h : KRTCC_KHI_HEAD + h + KRTCC_KEY_SIZE;
}

bool krtcc_hdr_check(const u8 *meta)
{
	return krtcc_get_le64(meta + KRTCC_HDR_OFF_SIG) == KRTCC_HDR_SIG;
}

bool krtcc_meta_all_zero(const u8 *meta, size_t len)
{
	u8 acc = 0;

	while (len--)
		acc |= *meta++;
	return acc == 0;
}

void krtcc_hdr_get_state(const u8 *meta, struct krtcc_reenc_shared_state *st)
{
	st->reenc_sector = krtcc_get_le32(meta + KRTCC_HDR_OFF_STATE);
	st->is_cancel = meta[KRTCC_HDR_OFF_STATE + 4];
	st->is_reenc_in_progress = meta[KRTCC_HDR_OFF_STATE + 5];
}

void krtcc_hdr_put_state(u8 *meta, const struct krtcc_reenc_shared_state *st)
{
	krtcc_put_le32(meta + KRTCC_HDR_OFF_STATE, st->reenc_sector);
	meta[KRTCC_HDR_OFF_STATE + 4] = st->is_cancel;
	meta[KRTCC_HDR_OFF_STATE + 5] = st->is_reenc_in_progress;
}

static int item_alg(const u8 *meta, u32 off)
{
	return (int)krtcc_get_le32(meta + off + KRTCC_KHI_OFF_ALG);
}

/* Offset of an item's wrapped-key field. */
static u32 item_wrapped(const u8 *meta, u32 off)
{
	return off + KRTCC_KHI_HEAD + (u32)krtcc_hash_size(item_alg(meta, off));
}

/* CRC-32 as the kernel's crc32_le computes it, so the host reads the same. */
static u32 krtcc_crc32(u32 crc, const u8 *p, size_t n)
{
	while (n--) {
		int i;

		crc ^= *p++;
		for (i = 0; i < 8; i++)
			crc = (crc >> 1) ^ (0xEDB88320U & -(crc & 1));
	}
	return crc;
}

/*
 * The CRC of a sealed chain ending at end: its bytes past sector 0, the
 * last item's wrapped field (its last KRTCC_KEY_SIZE bytes) taken as the
 * zeros it holds in an area as sealed.  A push writes that field first,
 * in sector 1 or later once the chain passes byte 512: a crash after it
 * landed and before the new sector 0 did leaves the old seal binding the
 * old chain still, never both keys refused.  In every area sealed before
 * the field was left out it is zero, so their CRC is the same.
 */
static u32 chain_crc(const u8 *meta, u32 end)
{
	static const u8 zero[KRTCC_KEY_SIZE];
	u32 open = end - KRTCC_KEY_SIZE, crc = ~0U;

	if (end <= KRTCC_AREA_SECTOR)
		return crc;
	if (open > KRTCC_AREA_SECTOR)
		crc = krtcc_crc32(crc, meta + KRTCC_AREA_SECTOR, open - KRTCC_AREA_SECTOR);
	else
		open = KRTCC_AREA_SECTOR;
	return krtcc_crc32(crc, zero, end - open);
}

/* The end of the chain a sealed header binds; 0 for a header without the binding. */
static u32 bound_end(const u8 *meta)
{
	return meta[KRTCC_HDR_OFF_OSH_VALID] == KRTCC_OSH_BOUND ?
		       krtcc_get_le32(meta + KRTCC_BIND_OFF_END) :
		       0;
}

/* A change of the chain: the binding was of the chain before it, and the writer seals anew. */
static void unbind(u8 *meta)
{
	if (meta[KRTCC_HDR_OFF_OSH_VALID] != KRTCC_OSH_BOUND)
		return;
	meta[KRTCC_HDR_OFF_OSH_VALID] = 0;
	memset(meta + KRTCC_BIND_OFF_END, 0, KRTCC_BIND_OFF_CRC + 4 - KRTCC_BIND_OFF_END);
}

int krtcc_meta_chain(const u8 *meta, int hash_size, struct krtcc_chain *ch)
{
	u32 off = KRTCC_HDR_SIZE + (u32)hash_size, end = bound_end(meta);

	if (hash_size < 0 || hash_size > KRTCC_MAX_HASH_SIZE)
		return -EINVAL;
	ch->first = off;
	ch->prev = 0;
	ch->bytes = 0;
	ch->count = 0;
	for (;;) {
		bool last;
		int size;

		if (off + KRTCC_KHI_HEAD > KRTCC_META_SIZE)
			return -EUCLEAN;
		size = krtcc_khi_size(item_alg(meta, off));
		if (size < 0 || off + (u32)size > KRTCC_META_SIZE)
			return -EUCLEAN;
		ch->count++;
		ch->bytes += (u32)size;
		last = krtcc_meta_all_zero(meta + item_wrapped(meta, off), KRTCC_KEY_SIZE);
		if (end) {
			/* every item before the end it records wraps a key */
			if (off + (u32)size == end)
				break;
			if (last || off + (u32)size > end)
				return -EUCLEAN;
		} else if (last) {
			break;
		}
		ch->prev = off;
		off += (u32)size;
	}
	ch->last = off;
	if (end && krtcc_get_le32(meta + KRTCC_BIND_OFF_CRC) != chain_crc(meta, end))
		return -EUCLEAN;
	return 0;
}

int krtcc_meta_find(const u8 *meta, int cur_alg, struct krtcc_chain *ch)
{
	int h = krtcc_hash_size(cur_alg);
	u32 hdr_alg = krtcc_get_le32(meta + KRTCC_HDR_OFF_ALG);
	u32 hdr_hash = krtcc_get_le32(meta + KRTCC_HDR_OFF_HASH_SIZE);
	int ret;

	if (h < 0)
		return h;
	if ((hdr_hash && hdr_hash != (u32)h) || (hdr_alg && hdr_alg != (u32)cur_alg))
		return -EUCLEAN;
	ret = krtcc_meta_chain(meta, h, ch);
	if (ret)
		return ret;
	return item_alg(meta, ch->last) == cur_alg ? 0 : -EUCLEAN;
}

/* Stamps an item at off: time, algorithm, hash of the key, no wrapped key. */
static void put_item(u8 *meta, u32 off, int alg, const u8 *hash, u32 now)
{
	int h = krtcc_hash_size(alg);

	krtcc_put_le32(meta + off + KRTCC_KHI_OFF_TIME, now);
	krtcc_put_le32(meta + off + KRTCC_KHI_OFF_ALG, (u32)alg);
	memcpy(meta + off + KRTCC_KHI_OFF_HASH, hash, (size_t)h);
	memset(meta + off + KRTCC_KHI_HEAD + h, 0, KRTCC_KEY_SIZE);
}

static void put_hdr_alg(u8 *meta, int alg)
{
	krtcc_put_le32(meta + KRTCC_HDR_OFF_ALG, (u32)alg);
	krtcc_put_le32(meta + KRTCC_HDR_OFF_HASH_SIZE, (u32)krtcc_hash_size(alg));
}

int krtcc_meta_init(u8 *meta, int alg, const u8 *key, u32 capacity,
		    const struct krtcc_meta_ops *ops)
{
	u8 hash[KRTCC_MAX_HASH_SIZE];
	int h = krtcc_hash_size(alg);
	int ret;

	if (h < 0)
		return h;
	ret = ops->key_hash(ops->opaque, alg, key, hash);
	if (ret)
		goto out;
	memset(meta, 0, KRTCC_META_SIZE);
	krtcc_put_le64(meta + KRTCC_HDR_OFF_SIG, KRTCC_HDR_SIG);
	meta[KRTCC_HDR_OFF_VER_HI] = KRTCC_HDR_VER_HI;
	meta[KRTCC_HDR_OFF_VER_LO] = KRTCC_HDR_VER_LO;
	meta[KRTCC_HDR_OFF_RESERVED] = KRTCC_RESERVED_SECTORS;
	meta[KRTCC_HDR_OFF_KHS] = KRTCC_HDR_KHS;
	krtcc_put_le32(meta + KRTCC_HDR_OFF_CAPACITY, capacity);
	put_hdr_alg(meta, alg);
	put_item(meta, KRTCC_HDR_SIZE + (u32)h, alg, hash, ops->now(ops->opaque));
out:
	krtcc_wipe(hash, sizeof(hash));
	return ret;
}

/* Walks the chain after a hash of h bytes; its last item must have a hash of that size. */
static int chain_at(const u8 *meta, int h, struct krtcc_chain *ch)
{
	int ret = krtcc_meta_chain(meta, h, ch);

	if (!ret && krtcc_hash_size(item_alg(meta, ch->last)) != h)
		ret = -EUCLEAN;
	return ret;
}

int krtcc_meta_seal(u8 *meta, int cur_alg)
{
	struct krtcc_chain ch;
	u32 end;
	int ret;

	if (krtcc_hdr_chunk_in_work(meta))
		return -EBUSY;
	ret = krtcc_meta_find(meta, cur_alg, &ch);
	if (ret)
		return ret;
	end = ch.first + ch.bytes;
	meta[KRTCC_HDR_OFF_OSH_VALID] = KRTCC_OSH_BOUND;
	memset(meta + KRTCC_HDR_SIZE, 0, (size_t)krtcc_hash_size(cur_alg));
	krtcc_put_le32(meta + KRTCC_BIND_OFF_END, end);
	krtcc_put_le32(meta + KRTCC_BIND_OFF_CRC, chain_crc(meta, end));
	return 0;
}

/* The chain of an area checked against (alg, key), as krtcc_meta_check. */
static int check_chain(const u8 *meta, int alg, const u8 *key, const struct krtcc_meta_ops *ops,
		       struct krtcc_chain *chain)
{
	u8 hash[KRTCC_MAX_HASH_SIZE];
	u32 hdr_alg = krtcc_get_le32(meta + KRTCC_HDR_OFF_ALG);
	int h = (int)krtcc_get_le32(meta + KRTCC_HDR_OFF_HASH_SIZE);
	struct krtcc_chain ch;
	int last_alg, ret;

	if (krtcc_hash_size(alg) < 0)
		return -EINVAL;
	if (!h) {
		/*
		 * The writer did not record the hash size: the chain lies after
		 * the hash of the image's current algorithm, which may be of the
		 * other size when that is not the algorithm asked for.
		 */
		h = krtcc_hash_size(alg);
		ret = chain_at(meta, h, &ch);
		if (ret) {
			h = h == 32 ? 20 : 32;
			ret = chain_at(meta, h, &ch);
		}
	} else if (h != 20 && h != 32) {
		return -EUCLEAN;
	} else {
		ret = chain_at(meta, h, &ch);
	}
	if (ret)
		return ret;
	last_alg = item_alg(meta, ch.last);
	if (hdr_alg && hdr_alg != (u32)last_alg)
		return -EUCLEAN;
	if (last_alg != alg)
		return -EKEYREJECTED;
	ret = ops->key_hash(ops->opaque, alg, key, hash);
	if (!ret && !krtcc_equal(hash, meta + ch.last + KRTCC_KHI_OFF_HASH, (size_t)h))
		ret = -EKEYREJECTED;
	krtcc_wipe(hash, sizeof(hash));
	*chain = ch;
	return ret;
}

int krtcc_meta_check(const u8 *meta, int alg, const u8 *key, const struct krtcc_meta_ops *ops)
{
	struct krtcc_chain ch;

	return check_chain(meta, alg, key, ops, &ch);
}

/* R of a device (or of its header) at an edge of the fenced chunk. */
static bool at_fence(u32 r, u32 fence_start, u32 fence_count)
{
	return fence_count && (r == fence_start || r == fence_start + fence_count);
}

int krtcc_meta_check_live(const u8 *meta, int alg, const u8 *key,
			  const struct krtcc_reenc_shared_state *st, u32 fence_start,
			  u32 fence_count, const struct krtcc_meta_ops *ops)
{
	struct krtcc_reenc_shared_state disk;
	struct krtcc_chain ch;
	int ret;

	if (!krtcc_hdr_check(meta))
		return -EUCLEAN;
	ret = check_chain(meta, alg, key, ops, &ch);
	if (ret)
		return ret == -EKEYREJECTED ? -ESTALE : ret;
	/* cleared by the ADD that took it, before anything writes a header without the seal */
	if (!krtcc_meta_all_zero(meta + item_wrapped(meta, ch.last), KRTCC_KEY_SIZE))
		return -ESTALE;
	krtcc_hdr_get_state(meta, &disk);
	if (!disk.is_reenc_in_progress != !st->is_reenc_in_progress ||
	    !disk.is_cancel != !st->is_cancel)
		return -ESTALE;
	if (disk.reenc_sector == st->reenc_sector ||
	    (at_fence(disk.reenc_sector, fence_start, fence_count) &&
	     at_fence(st->reenc_sector, fence_start, fence_count)))
		return 0;
	return -ESTALE;
}

int krtcc_meta_clear_stale(u8 *meta, int alg)
{
	struct krtcc_chain ch;
	int ret = krtcc_meta_find(meta, alg, &ch);
	u8 *wrapped;

	if (ret)
		return ret;
	wrapped = meta + item_wrapped(meta, ch.last);
	if (krtcc_meta_all_zero(wrapped, KRTCC_KEY_SIZE))
		return 0;
	memset(wrapped, 0, KRTCC_KEY_SIZE);
	return 1;
}

int krtcc_hdr_check_state(const u8 *meta, u64 capacity)
{
	struct krtcc_reenc_shared_state st;

	krtcc_hdr_get_state(meta, &st);
	return st.is_reenc_in_progress && st.reenc_sector > capacity ? -EUCLEAN : 0;
}

bool krtcc_reenc_chunk(const struct krtcc_reenc_shared_state *st, u32 extent, struct krtcc_chunk *c)
{
	u32 r = st->reenc_sector;

	if (!st->is_reenc_in_progress)
		return false;
	if (st->is_cancel) {
		if (!r)
			return false;
		c->start = r > KRTCC_CHUNK_SECTORS ? r - KRTCC_CHUNK_SECTORS : 0;
		c->count = r - c->start;
		c->next = c->start;
		return true;
	}
	if (r >= extent)
		return false;
	c->start = r;
	c->count = extent - r < KRTCC_CHUNK_SECTORS ? extent - r : KRTCC_CHUNK_SECTORS;
	c->next = r + c->count;
	return true;
}

/*
 * Moves a chain of len bytes from after a hash of from bytes to after one of
 * to bytes, and clears what it leaves behind.
 */
static void move_chain(u8 *meta, int from, int to, u32 len)
{
	u8 *src = meta + KRTCC_HDR_SIZE + from;
	u8 *dst = meta + KRTCC_HDR_SIZE + to;

	if (from == to)
		return;
	memmove(dst, src, len);
	if (to < from)
		memset(dst + len, 0, (size_t)(from - to));
	else
		memset(src, 0, (size_t)(to - from));
}

int krtcc_meta_push(u8 *meta, int cur_alg, const u8 *cur_key, int new_alg, const u8 *new_key,
		    const struct krtcc_meta_ops *ops)
{
	u8 wrapped[KRTCC_KEY_SIZE], hash[KRTCC_MAX_HASH_SIZE];
	int h_new = krtcc_hash_size(new_alg), h_cur = krtcc_hash_size(cur_alg);
	struct krtcc_chain ch;
	u32 last;
	int ret;

	if (h_new < 0 || h_cur < 0)
		return -EINVAL;
	ret = krtcc_meta_find(meta, cur_alg, &ch);
	if (ret)
		return ret;
	if (KRTCC_HDR_SIZE + (u32)h_new + ch.bytes + (u32)krtcc_khi_size(new_alg) > KRTCC_META_SIZE)
		return -ENOMEM;
	memcpy(wrapped, cur_key, KRTCC_KEY_SIZE);
	ret = ops->key_wrap(ops->opaque, new_alg, new_key, wrapped, true);
	if (!ret)
		ret = ops->key_hash(ops->opaque, new_alg, new_key, hash);
	if (ret)
		goto out;

	move_chain(meta, h_cur, h_new, ch.bytes);
	last = ch.last - (u32)h_cur + (u32)h_new;
	memcpy(meta + item_wrapped(meta, last), wrapped, KRTCC_KEY_SIZE);
	put_item(meta, KRTCC_HDR_SIZE + (u32)h_new + ch.bytes, new_alg, hash,
		 ops->now(ops->opaque));
	put_hdr_alg(meta, new_alg);
	unbind(meta);
out:
	krtcc_wipe(wrapped, sizeof(wrapped));
	krtcc_wipe(hash, sizeof(hash));
	return ret;
}

/*
 * A key unwrapped from the item at off must be the key whose hash the item
 * stores: 0, or -EUCLEAN for one that does not prove itself (unwrapped with
 * a key the item was not wrapped under, or a damaged item), which is never
 * used.
 */
static int key_proven(const u8 *meta, u32 off, const u8 *key, const struct krtcc_meta_ops *ops)
{
	u8 hash[KRTCC_MAX_HASH_SIZE];
	int alg = item_alg(meta, off);
	int ret = ops->key_hash(ops->opaque, alg, key, hash);

	if (!ret &&
	    !krtcc_equal(hash, meta + off + KRTCC_KHI_OFF_HASH, (size_t)krtcc_hash_size(alg)))
		ret = -EUCLEAN;
	krtcc_wipe(hash, sizeof(hash));
	return ret;
}

/* The previous key of a chain already found. */
static int prev_key(const u8 *meta, const struct krtcc_chain *ch, int cur_alg, const u8 *cur_key,
		    int *alg, u8 *key, const struct krtcc_meta_ops *ops)
{
	int ret;

	if (ch->count < 2)
		return -ENOENT;
	memcpy(key, meta + item_wrapped(meta, ch->prev), KRTCC_KEY_SIZE);
	ret = ops->key_wrap(ops->opaque, cur_alg, cur_key, key, false);
	if (!ret)
		ret = key_proven(meta, ch->prev, key, ops);
	if (ret) {
		krtcc_wipe(key, KRTCC_KEY_SIZE);
		return ret;
	}
	*alg = item_alg(meta, ch->prev);
	return 0;
}

int krtcc_meta_prev_key(const u8 *meta, int cur_alg, const u8 *cur_key, int *alg, u8 *key,
			const struct krtcc_meta_ops *ops)
{
	struct krtcc_chain ch;
	int ret = krtcc_meta_find(meta, cur_alg, &ch);

	return ret ? ret : prev_key(meta, &ch, cur_alg, cur_key, alg, key, ops);
}

int krtcc_meta_push_old(u8 *meta, int cur_alg, const u8 *cur_key, int *alg, u8 *key,
			const struct krtcc_meta_ops *ops)
{
	int ret = krtcc_meta_prev_key(meta, cur_alg, cur_key, alg, key, ops);

	if (!ret)
		ret = krtcc_meta_push(meta, cur_alg, cur_key, *alg, key, ops);
	if (ret)
		krtcc_wipe(key, KRTCC_KEY_SIZE);
	return ret;
}

int krtcc_meta_pop(u8 *meta, int cur_alg, const u8 *cur_key, int *alg, u8 *key,
		   const struct krtcc_meta_ops *ops)
{
	struct krtcc_chain ch;
	int h_cur = krtcc_hash_size(cur_alg), h_prev;
	u32 rest;
	int ret;

	ret = krtcc_meta_find(meta, cur_alg, &ch);
	if (!ret)
		ret = prev_key(meta, &ch, cur_alg, cur_key, alg, key, ops);
	if (ret)
		return ret;
	h_prev = krtcc_hash_size(*alg);
	rest = ch.bytes - (u32)krtcc_khi_size(cur_alg);
	if (KRTCC_HDR_SIZE + (u32)h_prev + rest > KRTCC_META_SIZE) {
		krtcc_wipe(key, KRTCC_KEY_SIZE);
		return -EUCLEAN;
	}
	memset(meta + ch.last, 0, (size_t)krtcc_khi_size(cur_alg));
	memset(meta + item_wrapped(meta, ch.prev), 0, KRTCC_KEY_SIZE);
	move_chain(meta, h_cur, h_prev, rest);
	put_hdr_alg(meta, *alg);
	unbind(meta);
	return 0;
}

int krtcc_meta_keys(const u8 *meta, int cur_alg, const u8 *cur_key,
		    struct krtcc_ioctl_reenc_keys_history *out, int max,
		    const struct krtcc_meta_ops *ops)
{
	u16 offs[KRTCC_MAX_ITEMS];
	struct krtcc_chain ch;
	u32 off;
	int i, ret;

	ret = krtcc_meta_find(meta, cur_alg, &ch);
	if (ret)
		return ret;
	if (ch.count > max || ch.count > KRTCC_MAX_ITEMS)
		return -ENOSPC;
	for (i = 0, off = ch.first; i < ch.count; i++) {
		offs[i] = (u16)off;
		off += (u32)krtcc_khi_size(item_alg(meta, off));
	}
	for (i = ch.count - 1; i >= 0; i--) {
		struct krtcc_ioctl_reenc_keys_history *e = &out[ch.count - 1 - i];

		e->timestamp = krtcc_get_le32(meta + offs[i] + KRTCC_KHI_OFF_TIME);
		e->alg_id = item_alg(meta, offs[i]);
		if (i == ch.count - 1) {
			memcpy(e->key, cur_key, KRTCC_KEY_SIZE);
			continue;
		}
		/* wrapped under the next newer key, which the entry before holds */
		memcpy(e->key, meta + item_wrapped(meta, offs[i]), KRTCC_KEY_SIZE);
		ret = ops->key_wrap(ops->opaque, e[-1].alg_id, e[-1].key, e->key, false);
		if (!ret)
			ret = key_proven(meta, offs[i], e->key, ops);
		if (ret) {
			krtcc_wipe(out, sizeof(*out) * (size_t)ch.count);
			return ret;
		}
	}
	return ch.count;
}
