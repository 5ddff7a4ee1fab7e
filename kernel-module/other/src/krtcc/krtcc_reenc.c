// SPDX-License-Identifier: GPL-2.0
/*
 * Re-encryption: a device moves its data to a new key (and algorithm) while
 * it stays in use.  KRTCC_IOCTL_REENC starts, pauses and cancels a run,
 * KRTCC_IOCTL_REENC_INFO reports the header's state and
 * KRTCC_IOCTL_REENC_KEYS_HISTORY lists the keys.
 *
 * The header at backing sector 0 is the state of record: position R, the
 * cancel flag C and the in-progress flag.  A start of a new run pushes the
 * new key (the old one becomes ctx[1]) and marks the run in progress at
 * R 0; a thread then rewrites the data area chunk by chunk
 * (krtcc_reenc_chunk): up from R to the run's extent, or, after a cancel
 * made the old key current again, down from R to 0.  Each chunk goes:
 *
 *   read it, hash it, and, while the key history leaves room, take the
 *   CRC-32 of each of its sectors (the check values, in the last 1024
 *   bytes of the metadata area); check values, then the header with the
 *   hash and is_osh_valid (2 with check values, 1 without), on the disk;
 *   the chunk decrypted under the old key and encrypted under the new one,
 *   on the disk; header: is_osh_valid clear and R past the chunk.
 *
 * so that after a crash the chunk at R is untouched (its hash matches),
 * rewritten whole (its hash matches once taken back to the old key), or
 * torn by the crash.  krtcc_recover_chunk tells which before anything else
 * reads it; a torn one is put together as it was, each sector by its
 * check value either as read or as rewritten and taken back, proven by the
 * hash, written back and done again.  What cannot be proven so is refused,
 * never guessed.  A chunk whose change fails while the device is live is
 * settled the same way before the gate opens; one that cannot be is
 * fenced, I/O to it failing until a start or an ADD settles it.  The
 * thread has ended by then, so a cancel, which needs it running, is
 * refused; only a cancel that stopped the thread as it failed settles the
 * chunk, before it turns the run round.
 *
 * A start of a new run and a cancel change the key history past sector 0
 * too: such a header change commits with the single write of sector 0,
 * sealed (is_osh_valid 3) with the binding of the rest of the area
 * (krtcc_meta_change_begin/commit), and waits for no chunk in work: a
 * cancel settles one first.  Every other header write (a chunk's, a
 * settling's, the run's end) is of sector 0 alone and leaves is_osh_valid
 * 0, 1 or 2, which claim no binding, so none can leave a stale one; the
 * ADD that took a seal binding a chain a torn change wrote past has made
 * the area as it was sealed before any of them.  A start and a cancel use
 * the area only once it is the one the device runs on (binding, key,
 * state and R: krtcc_meta_check_live), and not at all after a change
 * whose undo did not land either, until an ADD proves the header.
 *
 * The I/O meets the thread at a gate (krtcc_gate_close/open, under
 * mx_reenc): while a chunk is rewritten or the keys change, reenc_seq is
 * odd, writes cannot pick keys, and reads that overlapped read again.  The
 * thread starts a chunk only once every write that picked its keys earlier
 * is on the disk, and contexts change only with no read or write between
 * its key choice and its crypto.
 *
 * Lifetime: at most one thread per device, started and stopped only under
 * mx_cmd.  The driver keeps a reference to it until a pause, a cancel, a
 * new start or the removal reaps it, so a thread that ended by itself is
 * never stopped after its task is gone.
 */
#include <linux/crc32.h>
#include <linux/delay.h>
#include <linux/kthread.h>
#include <linux/moduleparam.h>
#include <linux/sched/mm.h>
#include <linux/sched/task.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <crypto/hash.h>

#include "../common/cryptography/cryptography.h"
#include "krtcc.h"

#define KRTCC_REENC_THREAD "krtcc_threadfn_reenc"
#define KRTCC_CHUNK_BYTES  (KRTCC_CHUNK_SECTORS * KRTCC_SECTOR_SIZE)
#define KRTCC_META_WRITE   (REQ_OP_WRITE | REQ_PREFLUSH | REQ_FUA)

/* What the thread works with: its keys wiped by it once read, the rest freed by the reaper. */
struct krtcc_threadfn_reenc_param {
	struct krtcc_t *dev;
	int new_alg, old_alg;
	u8 new_key[KRTCC_KEY_SIZE]; /* the current key: data below R go to it */
	u8 old_key[KRTCC_KEY_SIZE]; /* the key the rest is still under */
	bool checks;		    /* the chain leaves room for the sector checks */
};

void krtcc_reenc_init(struct krtcc_t *dev)
{
	mutex_init(&dev->mx_cmd);
	atomic_set(&dev->reenc_seq, 0);
	atomic_set(&dev->r_inflight, 0);
	atomic_set(&dev->w_inflight, 0);
	init_waitqueue_head(&dev->keyed_event);
}

/* ------------------------------------------------------------------ gate */

void krtcc_gate_close(struct krtcc_t *dev, bool reads_too)
{
	lockdep_assert_held(&dev->mx_reenc);
	atomic_inc(&dev->reenc_seq);
	smp_mb__after_atomic();
	wait_event(dev->keyed_event, !atomic_read(&dev->w_inflight) &&
					     (!reads_too || !atomic_read(&dev->r_inflight)));
}

void krtcc_gate_open(struct krtcc_t *dev)
{
	lockdep_assert_held(&dev->mx_reenc);
	smp_mb__before_atomic();
	atomic_inc(&dev->reenc_seq);
}

/*
 * A read's key choice: the state and a sequence number that
 * krtcc_read_key_still checks once the data are in.  The read counts in
 * r_inflight from here on.
 */
int krtcc_read_key(struct krtcc_t *dev, struct krtcc_reenc_shared_state *rss)
{
	for (;;) {
		int seq = atomic_read_acquire(&dev->reenc_seq);

		if (seq & 1) {
			/* a chunk or a key is being changed: wait for it */
			mutex_lock(&dev->mx_reenc);
			mutex_unlock(&dev->mx_reenc);
			continue;
		}
		atomic_inc(&dev->r_inflight);
		smp_mb__after_atomic();
		*rss = dev->reenc_shared_state;
		if (atomic_read(&dev->reenc_seq) == seq)
			return seq;
		if (atomic_dec_and_test(&dev->r_inflight))
			wake_up(&dev->keyed_event);
	}
}

bool krtcc_read_key_still(struct krtcc_t *dev, int seq)
{
	smp_rmb();
	return atomic_read(&dev->reenc_seq) == seq;
}

/*
 * A write's key choice: it counts in w_inflight until it is on the disk.
 * -EIO, and no count, for a write to the fenced chunk.
 */
int krtcc_write_key(struct krtcc_t *dev, struct krtcc_reenc_shared_state *rss, sector_t sector,
		    u32 n)
{
	int ret = 0;

	mutex_lock(&dev->mx_reenc);
	if (krtcc_fenced(dev, sector, n)) {
		ret = -EIO;
	} else {
		*rss = dev->reenc_shared_state;
		atomic_inc(&dev->w_inflight);
	}
	mutex_unlock(&dev->mx_reenc);
	return ret;
}

/* The chunk in work out of the I/O's reach, or (NULL) back in it; mx_reenc held, gate closed. */
static void krtcc_fence(struct krtcc_t *dev, const struct krtcc_chunk *c)
{
	lockdep_assert_held(&dev->mx_reenc);
	WRITE_ONCE(dev->fence_start, c ? c->start : 0);
	WRITE_ONCE(dev->fence_count, c ? c->count : 0);
}

void krtcc_keyed_put(struct krtcc_t *dev, enum krtcc_keyed *keyed)
{
	atomic_t *n = *keyed == KRTCC_KEYED_READ ? &dev->r_inflight : &dev->w_inflight;

	if (*keyed == KRTCC_KEYED_NONE)
		return;
	*keyed = KRTCC_KEYED_NONE;
	if (atomic_dec_and_test(n))
		wake_up(&dev->keyed_event);
}

/* -------------------------------------------------------------- helpers */

static int krtcc_read_meta(struct krtcc_t *dev, struct my_mempool_ptr *meta, size_t len)
{
	int ret = my_mempool_alloc(meta, KRTCC_META_SIZE);

	if (ret)
		return ret;
	ret = krtcc_buffer_rw(dev, 0, meta->ptr, len, REQ_OP_READ);
	if (ret) {
		krtcc_err("reading the metadata of %s failed: %d", dev->path, ret);
		my_mempool_free(meta);
	}
	return ret;
}

/* Wipes and returns a metadata buffer: it may hold a key in clear. */
static void krtcc_free_meta(struct my_mempool_ptr *meta)
{
	if (meta->ptr)
		memzero_explicit(meta->ptr, KRTCC_META_SIZE);
	my_mempool_free(meta);
}

/* The chain of the device's metadata, or -EUCLEAN for damaged ones. */
static int krtcc_find_chain(struct krtcc_t *dev, const u8 *meta, struct krtcc_chain *ch)
{
	int ret = krtcc_hdr_check(meta) ? krtcc_meta_find(meta, dev->context.alg_id, ch) : -EUCLEAN;

	if (ret) {
		krtcc_err_ratelimited("the metadata of %s are damaged", dev->path);
		ret = -EUCLEAN;
	}
	return ret;
}

/*
 * Before a start or a cancel uses the area: it must be the one the device
 * runs on, and the header must not be unproven since a change and its
 * undo failed.  mx_reenc held.
 */
static int krtcc_check_live(struct krtcc_t *dev, const u8 *meta)
{
	int ret;

	lockdep_assert_held(&dev->mx_reenc);
	if (dev->is_meta_unproven) {
		krtcc_err(
			"a change of the header of %s and its undo failed: refused until the device is added again",
			dev->path);
		return -ESTALE;
	}
	ret = krtcc_meta_check_live(meta, dev->context.alg_id, dev->context.data_key,
				    &dev->reenc_shared_state, dev->fence_start, dev->fence_count,
				    &krtcc_kernel_meta_ops);
	if (ret == -ESTALE)
		krtcc_err(
			"the header of %s is not the one krtcc%d runs on (its key, state or position differ): refused until the device is added again",
			dev->path, dev->number);
	else if (ret)
		krtcc_err("the metadata of %s are damaged", dev->path);
	return ret;
}

static int krtcc_hash_chunk(struct crypto_shash *tfm, const u8 *data, u32 sects, u8 *out)
{
	int ret = crypto_shash_tfm_digest(tfm, data, (unsigned int)sects * KRTCC_SECTOR_SIZE, out);

	if (ret)
		krtcc_err("Error while crypto_shash_final(..): %d.", ret);
	return ret;
}

static struct crypto_shash *krtcc_chunk_hash_tfm(int alg)
{
	struct crypto_shash *tfm;
	const char *name;

	if (get_hash_name_by_alg_id(alg, &name))
		return ERR_PTR(-EINVAL);
	tfm = crypto_alloc_shash(name, 0, 0);
	if (IS_ERR(tfm))
		krtcc_err("Error while crypto_alloc_shash(..): %ld.", PTR_ERR(tfm));
	return tfm;
}

static u32 krtcc_run_extent(struct krtcc_t *dev, const u8 *hdr)
{
	u32 cap = krtcc_get_le32(hdr + KRTCC_HDR_OFF_CAPACITY);

	return dev->capacity < cap ? (u32)dev->capacity : cap;
}

/* What a chunk's settling works with: the run's keys and two chunk buffers. */
struct krtcc_settle {
	struct crypto_shash *tfm;
	struct crypt_ctx *enc, *dec; /* the key the run moves to, the one it moves from */
	u8 *buf, *work;
};

static u32 krtcc_sector_check(const u8 *sector)
{
	return crc32_le(~0U, sector, KRTCC_SECTOR_SIZE);
}

/*
 * A torn chunk with the check values of its sectors: each sector found is
 * the one read before (its check value matches), or the same rewritten
 * (it matches once taken back to the old key, in s->work); s->buf becomes
 * the chunk as it was, which its hash must then prove.  1 when it does, 0
 * when it does not, or the error that kept it from being tried.
 */
static int krtcc_untear_chunk(struct krtcc_t *dev, const struct krtcc_settle *s,
			      const struct krtcc_chunk *c, const u8 *osh, u32 *landed)
{
	u8 hash[KRTCC_MAX_HASH_SIZE];
	int h = krtcc_hash_size(dev->context.alg_id), ret;
	u8 *checks = kmalloc(KRTCC_CHECK_SIZE, GFP_NOIO);
	bool ok = true;
	u32 i;

	*landed = 0;
	if (!checks)
		return -ENOMEM;
	ret = krtcc_buffer_rw(dev, KRTCC_CHECK_OFF / KRTCC_SECTOR_SIZE, checks, KRTCC_CHECK_SIZE,
			      REQ_OP_READ);
	for (i = 0; !ret && ok && i < c->count; i++) {
		size_t off = (size_t)i * KRTCC_SECTOR_SIZE;
		u32 want = krtcc_get_le32(checks + 4 * i);

		if (krtcc_sector_check(s->buf + off) == want)
			continue;
		ok = krtcc_sector_check(s->work + off) == want;
		if (ok) {
			memcpy(s->buf + off, s->work + off, KRTCC_SECTOR_SIZE);
			(*landed)++;
		}
	}
	kfree(checks);
	if (!ret && ok)
		ret = krtcc_hash_chunk(s->tfm, s->buf, c->count, hash);
	if (ret)
		return ret;
	return ok && !memcmp(hash, osh, (size_t)h);
}

/*
 * Crash recovery of the chunk recorded in work (is_osh_valid), before
 * anything reads it.  orig_sec_hash is the hash of its ciphertext as it
 * was read.  A chunk found with that hash was not rewritten: it is done
 * again.  One that gives that hash once decrypted under the new key and
 * encrypted again under the old one was rewritten whole: R moves past it.
 * Anything else is a write the crash tore, some sectors under one key and
 * some under the other.  With the sectors' check values (is_osh_valid 2)
 * the chunk as it was is put together, proven by its hash and written
 * back, and it is done again; without them, or when that fails, the chunk
 * is refused (-EUCLEAN) and the header left as it is, never guessed.  Only
 * the header in hdr changes; the caller writes it.
 */
static int krtcc_recover_chunk(struct krtcc_t *dev, const struct krtcc_settle *s, u8 *hdr,
			       bool *skip)
{
	u8 hash[KRTCC_MAX_HASH_SIZE];
	struct krtcc_reenc_shared_state st;
	struct krtcc_chunk c;
	int h = krtcc_hash_size(dev->context.alg_id), ret;
	const u8 *osh = hdr + KRTCC_HDR_SIZE;
	sector_t back;
	size_t len;

	*skip = false;
	krtcc_hdr_get_state(hdr, &st);
	if (!krtcc_hdr_chunk_in_work(hdr) ||
	    !krtcc_reenc_chunk(&st, krtcc_run_extent(dev, hdr), &c))
		return 0;
	krtcc_warn("Run crash recovery: ");
	back = (sector_t)c.start + KRTCC_RESERVED_SECTORS;
	len = (size_t)c.count * KRTCC_SECTOR_SIZE;
	ret = krtcc_buffer_rw(dev, back, s->buf, len, REQ_OP_READ);
	if (!ret)
		ret = krtcc_hash_chunk(s->tfm, s->buf, c.count, hash);
	if (ret)
		return ret;
	if (!memcmp(hash, osh, (size_t)h)) {
		krtcc_warn("hdr->orig_sec_hash matches! Current sector will be fixed.");
		hdr[KRTCC_HDR_OFF_OSH_VALID] = 0;
		return 0;
	}
	/* the chunk as it was, if every sector of it was rewritten */
	memcpy(s->work, s->buf, len);
	ret = e_vaporate_buffer((unsigned long)back, s->work, c.count, &s->enc->decrypt);
	if (!ret)
		ret = de_lute_buffer((unsigned long)back, s->work, c.count, &s->dec->encrypt);
	if (!ret)
		ret = krtcc_hash_chunk(s->tfm, s->work, c.count, hash);
	if (ret)
		return ret;
	if (!memcmp(hash, osh, (size_t)h)) {
		krtcc_warn("hdr->orig_sec_hash is different! Just skip to next sector.");
		hdr[KRTCC_HDR_OFF_OSH_VALID] = 0;
		st.reenc_sector = c.next;
		krtcc_hdr_put_state(hdr, &st);
		*skip = true;
		return 0;
	}
	if (hdr[KRTCC_HDR_OFF_OSH_VALID] == KRTCC_OSH_SECTORS) {
		u32 landed;

		ret = krtcc_untear_chunk(dev, s, &c, osh, &landed);
		if (ret < 0)
			return ret;
		if (ret) {
			/* a crash here finds the chunk with its own hash */
			ret = krtcc_buffer_rw(dev, back, s->buf, len, REQ_OP_WRITE | REQ_FUA);
			if (ret)
				return ret;
			krtcc_warn(
				"the chunk at %u of %s was torn: %u of its %u sectors had been rewritten, all put back as they were; it will be done again",
				c.start, dev->path, landed, c.count);
			hdr[KRTCC_HDR_OFF_OSH_VALID] = 0;
			return 0;
		}
	}
	krtcc_err(
		"torn chunk at %u (%u sectors) of %s: its write was cut short, some sectors are under one key and some under the other; the run stays in progress and the chunk is refused",
		c.start, c.count, dev->path);
	return -EUCLEAN;
}

/* ------------------------------------------------------------- the thread */

struct krtcc_reenc_run {
	struct krtcc_t *dev;
	struct crypt_ctx *enc, *dec;
	struct crypto_shash *tfm;
	struct my_mempool_ptr hdr, orig, work;
	u8 *checks;	 /* the sector checks of the chunk in work; NULL without room */
	bool checks_out; /* written since the area was last cleared */
	bool dead;	 /* the tests' power cut: nothing more is written */
#ifdef KRTCC_TEST_HOOKS
	u8 tear[KRTCC_CHUNK_SECTORS / 8];
#endif
};

/* The header's sector; the device follows the state it records. */
static int krtcc_write_hdr(struct krtcc_t *dev, const u8 *hdr)
{
	int ret = krtcc_buffer_rw(dev, 0, (u8 *)hdr, KRTCC_SECTOR_SIZE, KRTCC_META_WRITE);

	if (ret)
		krtcc_err("writing the header of %s failed: %d", dev->path, ret);
	return ret;
}

#ifdef KRTCC_TEST_HOOKS
/*
 * A power cut in the middle of a chunk's write, for the tests: armed with
 * "f START MASK" or "b START MASK" (the forward or the roll-back run, the
 * chunk's first device sector, 64 hex digits of a mask of its sectors:
 * sector i is bit i % 8 of byte i / 8), that chunk lands only the sectors
 * of the mask and the thread then stops dead, nothing more written, as if
 * the power went.  The header still records the chunk in work.
 */
static char test_tear[80];
module_param_string(test_tear, test_tear, sizeof(test_tear), 0600);

static bool krtcc_test_tear_armed(const struct krtcc_reenc_shared_state *st,
				  const struct krtcc_chunk *c, u8 *mask)
{
	char dir, hex[65];
	unsigned int start;
	bool armed;

	kernel_param_lock(THIS_MODULE);
	armed = sscanf(test_tear, "%c %u %64s", &dir, &start, hex) == 3 &&
		dir == (st->is_cancel ? 'b' : 'f') && start == c->start && strlen(hex) == 64 &&
		!hex2bin(mask, hex, 32);
	if (armed)
		test_tear[0] = 0;
	kernel_param_unlock(THIS_MODULE);
	return armed;
}

static int krtcc_test_tear(struct krtcc_t *dev, const struct krtcc_chunk *c, u8 *data,
			   const u8 *mask)
{
	sector_t back = (sector_t)c->start + KRTCC_RESERVED_SECTORS;
	u32 i = 0, landed = 0;

	while (i < c->count) {
		u32 j = i;

		while (j < c->count && (mask[j / 8] >> (j % 8) & 1))
			j++;
		if (j > i) {
			krtcc_buffer_rw(dev, back + i, data + (size_t)i * KRTCC_SECTOR_SIZE,
					(size_t)(j - i) * KRTCC_SECTOR_SIZE,
					REQ_OP_WRITE | REQ_FUA);
			landed += j - i;
		}
		i = j + 1;
	}
	krtcc_warn("test tear: chunk at %u of krtcc%d: %u of %u sectors landed, the power goes",
		   c->start, dev->number, landed, c->count);
	return -EIO;
}

/*
 * A backing device that fails once, for the tests: armed with "WHAT START"
 * (and " stop": first wait, before the chunk is taken, until the thread is
 * asked to stop, so that a pause or a cancel finds it running), the chunk
 * at device sector START fails at WHAT:
 *   hdr    the header that names it in work lands, and its write reports EIO;
 *   chunk  the first half of it lands under the new key, its write reports
 *          EIO, and so does the write that would put it back as it was;
 *   final  the header after it reports EIO and is not written;
 *   dead   as chunk, and the thread then ends at once, as if killed: the
 *          chunk is left in work, nothing more written;
 *   whole  as dead, but all of the chunk lands: rewritten, yet in work.
 */
static char test_fail[40];
module_param_string(test_fail, test_fail, sizeof(test_fail), 0600);

static bool krtcc_test_fail(struct krtcc_t *dev, const struct krtcc_chunk *c, const char *what)
{
	unsigned int start;
	char w[8];
	bool armed;

	kernel_param_lock(THIS_MODULE);
	armed = sscanf(test_fail, "%7s %u", w, &start) == 2 && !strcmp(w, what) &&
		start == c->start;
	if (armed)
		test_fail[0] = 0;
	kernel_param_unlock(THIS_MODULE);
	if (armed)
		krtcc_warn("test fail: chunk at %u of krtcc%d fails at %s", c->start, dev->number,
			   what);
	return armed;
}

/* The wait of " stop", with no lock held: the chunk at R is the armed one. */
static void krtcc_test_fail_wait(struct krtcc_t *dev)
{
	unsigned int start;
	char w[8], stop[8];
	bool armed;

	kernel_param_lock(THIS_MODULE);
	armed = sscanf(test_fail, "%7s %u %7s", w, &start, stop) == 3 && !strcmp(stop, "stop") &&
		start == dev->reenc_shared_state.reenc_sector;
	kernel_param_unlock(THIS_MODULE);
	if (!armed)
		return;
	krtcc_warn("test fail: chunk at %u of krtcc%d waits for the stop", start, dev->number);
	while (!kthread_should_stop())
		msleep(20);
}
#endif

/*
 * The change of chunk c failed once the header may name it in work (a
 * write that reports an error may still have landed): on the disk it is as
 * read, rewritten, or partly each, under a header that names it or not.
 * With the gate still closed it is settled by the proof of a crash
 * recovery, and the device follows the header that proof wrote, so the
 * writes waiting at the gate meet the chunk as that header describes it.
 * One that cannot be settled is fenced: I/O to it fails until a start or
 * an ADD settles it (or the cancel that stopped the thread meanwhile).
 * The thread ends with err either way.
 */
static int krtcc_reenc_unsettled(struct krtcc_reenc_run *r, const struct krtcc_chunk *c, int err)
{
	struct krtcc_settle s = { r->tfm, r->enc, r->dec, r->orig.ptr, r->work.ptr };
	struct krtcc_t *dev = r->dev;
	int ret = -EIO;
	bool skip;

	if (!r->dead) {
		ret = krtcc_recover_chunk(dev, &s, r->hdr.ptr, &skip);
		if (!ret)
			ret = krtcc_write_hdr(dev, r->hdr.ptr);
	}
	if (ret) {
		krtcc_fence(dev, c);
		krtcc_err(
			"the chunk at %u of %s is left in work (%d): I/O to it fails until a start or an ADD settles it",
			c->start, dev->path, ret);
		return err;
	}
	krtcc_hdr_get_state(r->hdr.ptr, &dev->reenc_shared_state);
	krtcc_warn("the chunk at %u of %s is settled after the error; the run stops at R %u",
		   c->start, dev->path, dev->reenc_shared_state.reenc_sector);
	return err;
}

/* One chunk, with mx_reenc held and the gate closed. */
static int krtcc_reenc_one(struct krtcc_reenc_run *r, const struct krtcc_chunk *c)
{
	struct krtcc_t *dev = r->dev;
	u8 *hdr = r->hdr.ptr;
	sector_t back = (sector_t)c->start + KRTCC_RESERVED_SECTORS;
	size_t len = (size_t)c->count * KRTCC_SECTOR_SIZE;
	struct krtcc_reenc_shared_state st, at;
#ifdef KRTCC_TEST_HOOKS
	bool whole;
#endif
	u8 osh;
	int ret;

	ret = krtcc_buffer_rw(dev, back, r->orig.ptr, len, REQ_OP_READ);
	if (!ret)
		ret = krtcc_hash_chunk(r->tfm, r->orig.ptr, c->count, hdr + KRTCC_HDR_SIZE);
	if (ret)
		return ret;
	hdr[KRTCC_HDR_OFF_OSH_VALID] = KRTCC_OSH_CHUNK;
	if (r->checks) {
		u32 i;

		memset(r->checks, 0, KRTCC_CHECK_SIZE);
		for (i = 0; i < c->count; i++)
			krtcc_put_le32(
				r->checks + 4 * i,
				krtcc_sector_check(r->orig.ptr + (size_t)i * KRTCC_SECTOR_SIZE));
		/* the header's write flushes them before it */
		r->checks_out = true;
		ret = krtcc_buffer_rw(dev, KRTCC_CHECK_OFF / KRTCC_SECTOR_SIZE, r->checks,
				      KRTCC_CHECK_SIZE, REQ_OP_WRITE);
		if (ret)
			return ret;
		hdr[KRTCC_HDR_OFF_OSH_VALID] = KRTCC_OSH_SECTORS;
	}
	/* the chunk's hash (and checks) are on the disk before the chunk changes */
	ret = krtcc_write_hdr(dev, hdr);
#ifdef KRTCC_TEST_HOOKS
	if (!ret && krtcc_test_fail(dev, c, "hdr"))
		ret = -EIO;
#endif
	/* from here on the header may name the chunk in work */
	if (ret)
		return krtcc_reenc_unsettled(r, c, ret);

	memcpy(r->work.ptr, r->orig.ptr, len);
	ret = e_vaporate_buffer((unsigned long)back, r->work.ptr, c->count, &r->dec->decrypt);
	if (!ret)
		ret = de_lute_buffer((unsigned long)back, r->work.ptr, c->count, &r->enc->encrypt);
	if (ret)
		return krtcc_reenc_unsettled(r, c, ret);
#ifdef KRTCC_TEST_HOOKS
	krtcc_hdr_get_state(hdr, &st);
	if (krtcc_test_tear_armed(&st, c, r->tear)) {
		r->dead = true;
		return krtcc_reenc_unsettled(r, c, krtcc_test_tear(dev, c, r->work.ptr, r->tear));
	}
	whole = (r->dead = krtcc_test_fail(dev, c, "whole"));
	if (whole || krtcc_test_fail(dev, c, "chunk") ||
	    (r->dead = krtcc_test_fail(dev, c, "dead"))) {
		krtcc_buffer_rw(dev, back, r->work.ptr, whole ? len : len / 2,
				REQ_OP_WRITE | REQ_FUA);
		krtcc_err("writing chunk at %u failed: %d", c->start, -EIO);
		return krtcc_reenc_unsettled(r, c, -EIO);
	}
#endif
	ret = krtcc_buffer_rw(dev, back, r->work.ptr, len, REQ_OP_WRITE | REQ_FUA);
	if (ret) {
		krtcc_err("writing chunk at %u failed: %d", c->start, ret);
		/* best effort: the chunk as it was, which the settling then finds */
		krtcc_buffer_rw(dev, back, r->orig.ptr, len, REQ_OP_WRITE | REQ_FUA);
		return krtcc_reenc_unsettled(r, c, ret);
	}
	/*
	 * The chunk is under the new key: the device follows at once, and
	 * when the header cannot be written, the settling proves it rewritten
	 * and moves R past it before any write meets it.
	 */
	krtcc_hdr_get_state(hdr, &at);
	st = at;
	st.reenc_sector = c->next;
	krtcc_hdr_put_state(hdr, &st);
	osh = hdr[KRTCC_HDR_OFF_OSH_VALID];
	hdr[KRTCC_HDR_OFF_OSH_VALID] = 0;
	dev->reenc_shared_state = st;
#ifdef KRTCC_TEST_HOOKS
	ret = krtcc_test_fail(dev, c, "final") ? -EIO : krtcc_write_hdr(dev, hdr);
#else
	ret = krtcc_write_hdr(dev, hdr);
#endif
	if (ret) {
		/* the header on the disk may still name the chunk in work */
		krtcc_hdr_put_state(hdr, &at);
		hdr[KRTCC_HDR_OFF_OSH_VALID] = osh;
		return krtcc_reenc_unsettled(r, c, ret);
	}
	return 0;
}

/* The run is over: the header idle again. */
static int krtcc_reenc_done(struct krtcc_reenc_run *r)
{
	struct krtcc_reenc_shared_state idle = { 0 };
	u8 *hdr = r->hdr.ptr;
	int ret;

	krtcc_hdr_put_state(hdr, &idle);
	hdr[KRTCC_HDR_OFF_OSH_VALID] = 0;
	ret = krtcc_write_hdr(r->dev, hdr);
	/*
	 * Every sector is under the current key either way; the device says
	 * idle once the header does, so that a start finds them alike.
	 */
	if (ret)
		return ret;
	r->dev->reenc_shared_state = idle;
	krtcc_info("re-encryption of krtcc%d finished", r->dev->number);
	return 0;
}

static int krtcc_reenc_loop(struct krtcc_reenc_run *r)
{
	struct krtcc_t *dev = r->dev;
	struct krtcc_reenc_shared_state st;
	struct krtcc_chunk c;
	bool first = true;
	int ret = 0;

	while (!kthread_should_stop()) {
#ifdef KRTCC_TEST_HOOKS
		krtcc_test_fail_wait(dev);
#endif
		mutex_lock(&dev->mx_reenc);
		krtcc_gate_close(dev, false);
		if (first) {
			u8 osh = 0;

			ret = krtcc_buffer_rw(dev, 0, r->hdr.ptr, KRTCC_SECTOR_SIZE, REQ_OP_READ);
			if (!ret && !krtcc_hdr_check(r->hdr.ptr))
				ret = -EUCLEAN;
			if (!ret)
				osh = krtcc_hdr_chunk_in_work(r->hdr.ptr);
			if (!ret && osh) {
				struct krtcc_settle s = { r->tfm, r->enc, r->dec, r->orig.ptr,
							  r->work.ptr };
				bool skip;

				/* the state moves only when the chunk was rewritten */
				krtcc_hdr_get_state(r->hdr.ptr, &st);
				ret = krtcc_recover_chunk(dev, &s, r->hdr.ptr, &skip);
				if (!ret)
					ret = krtcc_write_hdr(dev, r->hdr.ptr);
				if (ret &&
				    krtcc_reenc_chunk(&st, krtcc_run_extent(dev, r->hdr.ptr), &c))
					krtcc_fence(dev, &c);
			}
			if (!ret) {
				/* settled: a chunk fenced off after a failure is back in reach */
				krtcc_hdr_get_state(r->hdr.ptr, &dev->reenc_shared_state);
				krtcc_fence(dev, NULL);
			}
			first = false;
		}
		if (!ret) {
			krtcc_hdr_get_state(r->hdr.ptr, &st);
			if (krtcc_reenc_chunk(&st, krtcc_run_extent(dev, r->hdr.ptr), &c))
				ret = krtcc_reenc_one(r, &c);
			else
				ret = 1;
		}
		if (ret == 1)
			ret = krtcc_reenc_done(r) ?: 1;
		krtcc_gate_open(dev);
		mutex_unlock(&dev->mx_reenc);
		if (ret)
			break;
		cond_resched();
	}
	return ret == 1 ? 0 : ret;
}

static int krtcc_threadfn_reenc(void *data)
{
	struct krtcc_threadfn_reenc_param *p = data;
	unsigned int noio = memalloc_noio_save();
	struct krtcc_reenc_run r = { .dev = p->dev };
	int ret;

	krtcc_info("begin; data=%pK", p);
	r.enc = krtcc_new_crypt_ctx(p->new_alg, p->new_key, &ret);
	if (r.enc)
		r.dec = krtcc_new_crypt_ctx(p->old_alg, p->old_key, &ret);
	memzero_explicit(p->new_key, sizeof(p->new_key));
	memzero_explicit(p->old_key, sizeof(p->old_key));
	if (!r.dec)
		goto out;
	r.tfm = krtcc_chunk_hash_tfm(p->new_alg);
	if (IS_ERR(r.tfm)) {
		ret = PTR_ERR(r.tfm);
		r.tfm = NULL;
		goto out;
	}
	ret = my_mempool_alloc(&r.hdr, KRTCC_SECTOR_SIZE);
	if (!ret)
		ret = my_mempool_alloc(&r.orig, KRTCC_CHUNK_BYTES);
	if (!ret)
		ret = my_mempool_alloc(&r.work, KRTCC_CHUNK_BYTES);
	if (!ret && p->checks) {
		r.checks = kzalloc(KRTCC_CHECK_SIZE, GFP_NOIO);
		ret = r.checks ? 0 : -ENOMEM;
	}
	if (ret) {
		krtcc_err("failed to allocate temp_sec");
		goto out;
	}
	ret = krtcc_reenc_loop(&r);
	if (!ret && r.checks_out) {
		/* paused or done, no chunk in work: the area's end zero again */
		memset(r.checks, 0, KRTCC_CHECK_SIZE);
		mutex_lock(&r.dev->mx_reenc);
		krtcc_buffer_rw(r.dev, KRTCC_CHECK_OFF / KRTCC_SECTOR_SIZE, r.checks,
				KRTCC_CHECK_SIZE, REQ_OP_WRITE | REQ_FUA);
		mutex_unlock(&r.dev->mx_reenc);
	}
out:
	if (ret)
		krtcc_err("some error occured... (%d)", ret);
	/* plaintext passed through the work buffer */
	if (r.work.ptr)
		memzero_explicit(r.work.ptr, KRTCC_CHUNK_BYTES);
	my_mempool_free(&r.work);
	my_mempool_free(&r.orig);
	kfree(r.checks);
	my_mempool_free(&r.hdr);
	if (r.tfm)
		crypto_free_shash(r.tfm);
	krtcc_free_crypt_ctx(r.enc);
	krtcc_free_crypt_ctx(r.dec);
	memalloc_noio_restore(noio);
	krtcc_info("end (%d)", ret);
	WRITE_ONCE(r.dev->is_reenc, false);
	return ret;
}

/*
 * Stops the thread if it runs and drops the driver's reference; mx_cmd
 * held.  Its parameter block is freed here, since a thread stopped before
 * it ever ran never sees it.
 */
void krtcc_reenc_reap(struct krtcc_t *dev)
{
	struct task_struct *t = dev->thread_reenc;
	struct krtcc_threadfn_reenc_param *p;

	if (!t)
		return;
	p = kthread_data(t);
	/* it finishes the chunk it holds and writes the header */
	kthread_stop(t);
	kfree_sensitive(p);
	put_task_struct(t);
	dev->thread_reenc = NULL;
	krtcc_info("%s stopped", KRTCC_REENC_THREAD);
}

/* Reaps a thread that ended by itself; true when one still runs. */
static bool krtcc_reenc_running(struct krtcc_t *dev)
{
	if (dev->thread_reenc && READ_ONCE(dev->is_reenc))
		return true;
	krtcc_reenc_reap(dev);
	return false;
}

/* Starts the thread on the run the header records, with the device's keys. */
static int krtcc_reenc_start_thread(struct krtcc_t *dev, const u8 *meta)
{
	struct krtcc_threadfn_reenc_param *p;
	struct krtcc_chain ch;
	struct task_struct *t;
	int ret;

	p = kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p) {
		krtcc_err("unable to allocate krtcc_threadfn_reenc_param");
		return -ENOMEM;
	}
	p->dev = dev;
	mutex_lock(&dev->mx_reenc);
	p->new_alg = dev->context.alg_id;
	memcpy(p->new_key, dev->context.data_key, KRTCC_KEY_SIZE);
	ret = krtcc_meta_prev_key(meta, p->new_alg, p->new_key, &p->old_alg, p->old_key,
				  &krtcc_kernel_meta_ops);
	/* the chain stays as it is while the thread runs */
	p->checks = !ret && !krtcc_meta_find(meta, p->new_alg, &ch) &&
		    ch.first + ch.bytes <= KRTCC_CHECK_OFF;
	mutex_unlock(&dev->mx_reenc);
	if (ret) {
		/* a run in progress with a single key, or a key its hash disowns: damaged */
		krtcc_err(
			"the key before the current one of %s cannot be found or is not the one its item records (%d)",
			dev->path, ret);
		kfree_sensitive(p);
		return -EUCLEAN;
	}
	t = kthread_create(krtcc_threadfn_reenc, p, KRTCC_REENC_THREAD);
	if (IS_ERR(t)) {
		krtcc_err("error kthread_create <%ld>", PTR_ERR(t));
		kfree_sensitive(p);
		return -EFAULT;
	}
	get_task_struct(t);
	dev->thread_reenc = t;
	WRITE_ONCE(dev->is_reenc, true);
	krtcc_info("%s created", KRTCC_REENC_THREAD);
	wake_up_process(t);
	return 0;
}

/* ----------------------------------------------------------- the commands */

/*
 * Metadata changes of the commands (and of the test build's key changes):
 * with mx_cmd held, then mx_reenc and the gate closed for reads and
 * writes, since the contexts change.
 */
void krtcc_change_begin(struct krtcc_t *dev)
{
	lockdep_assert_held(&dev->mx_cmd);
	mutex_lock(&dev->mx_reenc);
	krtcc_gate_close(dev, true);
}

void krtcc_change_end(struct krtcc_t *dev)
{
	krtcc_gate_open(dev);
	mutex_unlock(&dev->mx_reenc);
}

/* A new run: the new key pushed, the run in progress at R 0 over the whole device. */
static int krtcc_reenc_new_run(struct krtcc_t *dev, u8 *meta,
			       const struct krtcc_ioctl_reenc_param *par)
{
	struct krtcc_reenc_shared_state st = { .reenc_sector = 0, .is_reenc_in_progress = 1 };
	struct my_mempool_ptr before = { 0 };
	struct krtcc_key_undo undo;
	int ret;

	if (dev->capacity > U32_MAX) {
		krtcc_err("krtcc%d has %llu sectors, more than a run can record", dev->number,
			  (unsigned long long)dev->capacity);
		return -EFBIG;
	}
	ret = my_mempool_alloc(&before, KRTCC_META_SIZE);
	if (ret)
		return ret;
	krtcc_change_begin(dev);
	/* an idle header records no chunk in work; a seal stays with its chain */
	if (krtcc_hdr_chunk_in_work(meta))
		meta[KRTCC_HDR_OFF_OSH_VALID] = 0;
	ret = krtcc_meta_change_begin(dev, meta);
	if (ret)
		goto out;
	memcpy(before.ptr, meta, KRTCC_META_SIZE);
	krtcc_key_undo_save(dev, &undo);
	ret = krtcc_push_key_history(dev, meta, par->alg_id, par->key);
	if (ret) {
		krtcc_err("Error while push_key_history!");
		goto undo;
	}
	krtcc_put_le32(meta + KRTCC_HDR_OFF_CAPACITY, (u32)dev->capacity);
	krtcc_hdr_put_state(meta, &st);
	ret = krtcc_meta_change_commit(dev, meta, before.ptr);
	if (ret)
		goto undo;
	krtcc_key_undo_drop(dev, &undo);
	dev->reenc_shared_state = st;
	goto out;
undo:
	krtcc_key_undo_restore(dev, &undo);
	memcpy(meta, before.ptr, KRTCC_META_SIZE);
out:
	krtcc_change_end(dev);
	krtcc_free_meta(&before);
	return ret;
}

/*
 * Before a cancel turns the run round: a chunk that a failed thread left
 * in work, settled in the run's direction with the device's own contexts
 * (the gate is closed for reads and writes: no I/O uses them), the header
 * written and the device following it.  Left in work, the roll-back would
 * check the chunk below R against the hash of the one above, and the seal
 * of the cancel's change has no field for its binding.  Sector 0 is written
 * alone, is_osh_valid 0: a sealed header (3) holds no chunk and is left.
 */
static int krtcc_settle_left(struct krtcc_t *dev, u8 *meta)
{
	struct krtcc_settle s = { .enc = dev->ctx[0], .dec = dev->ctx[1] };
	struct my_mempool_ptr buf = { 0 }, work = { 0 };
	bool skip;
	int ret;

	if (krtcc_hdr_chunk_in_work(meta)) {
		if (!s.enc || !s.dec)
			return -EUCLEAN;
		s.tfm = krtcc_chunk_hash_tfm(dev->context.alg_id);
		if (IS_ERR(s.tfm))
			return PTR_ERR(s.tfm);
		ret = my_mempool_alloc(&buf, KRTCC_CHUNK_BYTES);
		if (!ret)
			ret = my_mempool_alloc(&work, KRTCC_CHUNK_BYTES);
		if (!ret) {
			s.buf = buf.ptr;
			s.work = work.ptr;
			ret = krtcc_recover_chunk(dev, &s, meta, &skip);
		}
		if (!ret)
			ret = krtcc_buffer_rw(dev, 0, meta, KRTCC_SECTOR_SIZE, KRTCC_META_WRITE);
		/* plaintext passed through the work buffer */
		if (work.ptr)
			memzero_explicit(work.ptr, KRTCC_CHUNK_BYTES);
		my_mempool_free(&work);
		my_mempool_free(&buf);
		crypto_free_shash(s.tfm);
		if (ret)
			return ret;
	}
	krtcc_hdr_get_state(meta, &dev->reenc_shared_state);
	krtcc_fence(dev, NULL);
	return 0;
}

/* A cancel: the previous key current again, the run rolled back from R. */
static int krtcc_reenc_cancel(struct krtcc_t *dev, u8 *meta)
{
	struct krtcc_reenc_shared_state st;
	struct my_mempool_ptr before = { 0 };
	struct krtcc_key_undo undo;
	int ret;

	ret = my_mempool_alloc(&before, KRTCC_META_SIZE);
	if (ret)
		return ret;
	krtcc_change_begin(dev);
	/* the stopped thread wrote the header: read the area again */
	ret = krtcc_buffer_rw(dev, 0, meta, KRTCC_META_SIZE, REQ_OP_READ);
	if (!ret)
		ret = krtcc_check_live(dev, meta);
	if (ret)
		goto out;
	krtcc_hdr_get_state(meta, &st);
	if (!st.is_reenc_in_progress) {
		/* the run ended before the thread was stopped */
		krtcc_err("Reencryption is not in progress!");
		ret = -EFAULT;
		goto out;
	}
	/* a chunk left in work holds the field the seal needs, and may move R */
	ret = krtcc_settle_left(dev, meta);
	if (ret)
		goto out;
	krtcc_hdr_get_state(meta, &st);
	ret = krtcc_meta_change_begin(dev, meta);
	if (ret)
		goto out;
	memcpy(before.ptr, meta, KRTCC_META_SIZE);
	krtcc_key_undo_save(dev, &undo);
	ret = krtcc_push_old_key_history(dev, meta);
	if (ret) {
		krtcc_err("Error while push_old_key_history!");
		goto undo;
	}
	st.is_cancel = 1;
	krtcc_hdr_put_state(meta, &st);
	ret = krtcc_meta_change_commit(dev, meta, before.ptr);
	if (ret)
		goto undo;
	krtcc_key_undo_drop(dev, &undo);
	dev->reenc_shared_state = st;
	goto out;
undo:
	/* the run stays forward at R, on the keys it had */
	krtcc_key_undo_restore(dev, &undo);
	memcpy(meta, before.ptr, KRTCC_META_SIZE);
out:
	krtcc_change_end(dev);
	krtcc_free_meta(&before);
	return ret;
}

static int krtcc_ioctl_reenc(struct krtcc_t *dev, void __user *arg)
{
	struct krtcc_ioctl_reenc_param *par;
	struct krtcc_reenc_shared_state st;
	struct my_mempool_ptr meta = { 0 };
	struct krtcc_chain ch;
	int ret;

	krtcc_info("KRTCC_IOCTL_REENC");
	par = memdup_user(arg, sizeof(*par));
	if (IS_ERR(par)) {
		krtcc_err("error while copy_from_user(...)");
		return -EFAULT;
	}
	if (dev->context.alg_id == calg_zmh2 || par->alg_id == calg_zmh2) {
		krtcc_err("Reencryption is not supported for ZMH2!");
		ret = -EINVAL;
		goto out;
	}
	if (par->op == irpop_start && krtcc_reenc_running(dev)) {
		krtcc_err("%s is already running", KRTCC_REENC_THREAD);
		ret = -EBUSY;
		goto out;
	}
	mutex_lock(&dev->mx_reenc);
	ret = krtcc_read_meta(dev, &meta, KRTCC_META_SIZE);
	/*
	 * A start uses the area with no thread running: it must be the one
	 * the device runs on.  A cancel checks it once it has stopped the
	 * thread, and is refused at once on an unproven header.
	 */
	if (!ret && (par->op == irpop_start || (par->op == irpop_cancel && dev->is_meta_unproven)))
		ret = krtcc_check_live(dev, meta.ptr);
	else if (!ret)
		ret = krtcc_find_chain(dev, meta.ptr, &ch);
	mutex_unlock(&dev->mx_reenc);
	if (ret)
		goto out;
	krtcc_hdr_get_state(meta.ptr, &st);

	if (par->op == irpop_start) {
		if (!st.is_reenc_in_progress) {
			if (krtcc_hash_size(par->alg_id) < 0) {
				krtcc_err("ERROR: unsupported alg_id.");
				ret = -EINVAL;
				goto out;
			}
			ret = krtcc_reenc_new_run(dev, meta.ptr, par);
			if (ret)
				goto out;
		}
		ret = krtcc_reenc_start_thread(dev, meta.ptr);
		goto out;
	}
	if (!st.is_reenc_in_progress) {
		krtcc_err("Reencryption is not in progress!");
		ret = -EFAULT;
		goto out;
	}
	switch (par->op) {
	case irpop_pause:
		if (!krtcc_reenc_running(dev)) {
			krtcc_err("thread %s is not running!", KRTCC_REENC_THREAD);
			ret = -EINVAL;
			break;
		}
		krtcc_reenc_reap(dev);
		break;
	case irpop_cancel:
		if (st.is_cancel) {
			krtcc_err("Already in cancel state!");
			ret = -EFAULT;
			break;
		}
		if (!krtcc_reenc_running(dev)) {
			krtcc_err("thread %s is not running!", KRTCC_REENC_THREAD);
			ret = -EINVAL;
			break;
		}
		krtcc_reenc_reap(dev);
		ret = krtcc_reenc_cancel(dev, meta.ptr);
		if (!ret)
			ret = krtcc_reenc_start_thread(dev, meta.ptr);
		break;
	default:
		krtcc_err("Invalid par.op (%d).", par->op);
		ret = -EINVAL;
	}
out:
	krtcc_free_meta(&meta);
	kfree_sensitive(par);
	return ret;
}

static int krtcc_ioctl_info(struct krtcc_t *dev, void __user *arg)
{
	struct krtcc_ioctl_reenc_info_param info;
	struct my_mempool_ptr meta;
	struct krtcc_chain ch;
	int ret;

	krtcc_info_ratelimited("KRTCC_IOCTL_REENC_INFO");
	if (dev->context.alg_id == calg_zmh2) {
		krtcc_err_ratelimited("Reencryption is not supported for ZMH2!");
		return -EINVAL;
	}
	mutex_lock(&dev->mx_reenc);
	ret = krtcc_read_meta(dev, &meta, KRTCC_META_SIZE);
	if (!ret) {
		ret = krtcc_find_chain(dev, meta.ptr, &ch);
		krtcc_hdr_get_state(meta.ptr, &info.info);
		info.keys_history_size = ch.count;
		krtcc_free_meta(&meta);
	}
	mutex_unlock(&dev->mx_reenc);
	if (ret)
		return ret;
	if (copy_to_user(arg, &info, sizeof(info))) {
		krtcc_err_ratelimited("error while copy_to_user(...)");
		return -EFAULT;
	}
	return 0;
}

static int krtcc_ioctl_keys(struct krtcc_t *dev, void __user *arg)
{
	struct krtcc_ioctl_reenc_keys_history *out = NULL;
	struct my_mempool_ptr meta;
	struct krtcc_chain ch;
	size_t len = 0;
	int ret;

	krtcc_info("KRTCC_IOCTL_REENC_KEYS_HISTORY");
	if (dev->context.alg_id == calg_zmh2) {
		krtcc_err("Reencryption is not supported for ZMH2!");
		return -EINVAL;
	}
	mutex_lock(&dev->mx_reenc);
	ret = krtcc_read_meta(dev, &meta, KRTCC_META_SIZE);
	if (ret)
		goto unlock;
	ret = krtcc_find_chain(dev, meta.ptr, &ch);
	if (!ret) {
		len = sizeof(*out) * ch.count;
		out = kzalloc(len, GFP_NOIO);
		if (!out)
			ret = -ENOMEM;
	}
	if (!ret) {
		ret = krtcc_get_key_history(dev, meta.ptr, out, ch.count);
		ret = ret < 0 ? -EUCLEAN : 0;
	}
	krtcc_free_meta(&meta);
unlock:
	mutex_unlock(&dev->mx_reenc);
	if (!ret && copy_to_user(arg, out, len)) {
		krtcc_err("error while copy_to_user(...)");
		ret = -EFAULT;
	}
	kfree_sensitive(out);
	return ret;
}

/*
 * The re-encryption commands, with mx_cmd held and the device alive.  They
 * take mx_reenc, which writes to the device wait for: nothing they allocate
 * may wait for writeback (noio).
 */
int krtcc_reenc_ioctl(struct krtcc_t *dev, unsigned int cmd, void __user *arg)
{
	unsigned int noio = memalloc_noio_save();
	int ret;

	switch (cmd) {
	case KRTCC_IOCTL_REENC:
		ret = krtcc_ioctl_reenc(dev, arg);
		break;
	case KRTCC_IOCTL_REENC_INFO:
		ret = krtcc_ioctl_info(dev, arg);
		break;
	case KRTCC_IOCTL_REENC_KEYS_HISTORY:
		ret = krtcc_ioctl_keys(dev, arg);
		break;
	default:
		ret = -ENOTTY;
	}
	memalloc_noio_restore(noio);
	return ret;
}

/* ------------------------------------------------- resuming at creation */

/*
 * An image that records a run in progress, met by KRTCC_CTL_ADD with its
 * current key (already checked): the previous key from the history becomes
 * ctx[1], a chunk left in work is settled, and the device follows the
 * header's state.  No thread starts: a start resumes the run.  A run with
 * no previous key in the history is damaged metadata (-EUCLEAN).
 */
int krtcc_reenc_resume(struct krtcc_t *dev, u8 *meta)
{
	struct crypto_shash *tfm = NULL;
	struct my_mempool_ptr buf = { 0 }, work = { 0 };
	struct krtcc_reenc_shared_state st;
	struct crypt_ctx *c = NULL, *cur = NULL;
	u8 *key;
	int alg, ret;
	bool skip;

	krtcc_hdr_get_state(meta, &st);
	if (!st.is_reenc_in_progress)
		return 0;
	krtcc_warn("%s records a re-encryption in progress at %u%s", dev->path, st.reenc_sector,
		   st.is_cancel ? " (rolling back)" : "");
	key = kmalloc(KRTCC_KEY_SIZE, GFP_KERNEL);
	if (!key)
		return -ENOMEM;
	ret = krtcc_meta_prev_key(meta, dev->context.alg_id, dev->context.data_key, &alg, key,
				  &krtcc_kernel_meta_ops);
	if (ret) {
		krtcc_err(
			"the key before the current one of %s cannot be found or is not the one its item records (%d)",
			dev->path, ret);
		ret = -EUCLEAN;
		goto out;
	}
	c = krtcc_new_crypt_ctx(alg, key, &ret);
	if (!c)
		goto out;
	tfm = krtcc_chunk_hash_tfm(dev->context.alg_id);
	if (IS_ERR(tfm)) {
		ret = PTR_ERR(tfm);
		tfm = NULL;
		goto out;
	}
	/* settled before any I/O can meet the chunk in work */
	if (krtcc_hdr_chunk_in_work(meta)) {
		struct krtcc_settle s = { .tfm = tfm, .dec = c };

		cur = krtcc_new_crypt_ctx(dev->context.alg_id, dev->context.data_key, &ret);
		if (!cur)
			goto out;
		ret = my_mempool_alloc(&buf, KRTCC_CHUNK_BYTES);
		if (!ret)
			ret = my_mempool_alloc(&work, KRTCC_CHUNK_BYTES);
		if (ret)
			goto out;
		s.enc = cur;
		s.buf = buf.ptr;
		s.work = work.ptr;
		ret = krtcc_recover_chunk(dev, &s, meta, &skip);
		if (!ret)
			ret = krtcc_buffer_rw(dev, 0, meta, KRTCC_SECTOR_SIZE, KRTCC_META_WRITE);
		if (ret)
			goto out;
	}
	down_write(&dev->ctx_lock);
	krtcc_free_crypt_ctx(dev->ctx[1]);
	dev->ctx[1] = c;
	c = NULL;
	krtcc_hdr_get_state(meta, &dev->reenc_shared_state);
	up_write(&dev->ctx_lock);
out:
	/* plaintext passed through the work buffer */
	if (work.ptr)
		memzero_explicit(work.ptr, KRTCC_CHUNK_BYTES);
	my_mempool_free(&work);
	my_mempool_free(&buf);
	krtcc_free_crypt_ctx(cur);
	if (tfm)
		crypto_free_shash(tfm);
	krtcc_free_crypt_ctx(c);
	kfree_sensitive(key);
	return ret;
}
