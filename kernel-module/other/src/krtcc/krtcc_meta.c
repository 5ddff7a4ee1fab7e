// SPDX-License-Identifier: GPL-2.0
/*
 * The image metadata as a device meets it: read at creation, checked
 * against the key the device is created with, or written fresh on an empty
 * image.  The layout itself is in krtcc_layout.c.
 */
#include <linux/lockdep.h>
#include <linux/moduleparam.h>
#include <linux/slab.h>

#include "krtcc.h"

/*
 * A run in progress was started over the device as large as its header
 * records: the part past that size would stay under the old key (a
 * device grown) or the run could never end (one shrunk).  -ERANGE, with
 * nothing written, until the device has its old size again.
 */
static int krtcc_run_capacity(struct krtcc_t *dev, const u8 *meta)
{
	struct krtcc_reenc_shared_state st;
	u32 cap = krtcc_get_le32(meta + KRTCC_HDR_OFF_CAPACITY);

	krtcc_hdr_get_state(meta, &st);
	if (!st.is_reenc_in_progress || dev->capacity == cap)
		return 0;
	krtcc_err(
		"%s has %llu sectors, but its re-encryption in progress was started over %u: refused until it has its size again",
		dev->path, (unsigned long long)dev->capacity, cap);
	return -ERANGE;
}

/*
 * A sealed header whose last item a change torn by a crash left written
 * (krtcc_meta_clear_stale): sectors 1 to 9 are written back with that
 * field clear, before any header without the seal can be written.  Each
 * sector of this write that lands leaves the same chain bound.
 */
static int krtcc_clear_stale(struct krtcc_t *dev, u8 *meta)
{
	int ret = krtcc_meta_clear_stale(meta, dev->context.alg_id);

	if (ret <= 0)
		return ret;
	krtcc_warn(
		"a change of the header of %s was cut short after it wrapped the last key: cleared, the header binds the chain before it",
		dev->path);
	ret = krtcc_buffer_rw(dev, 1, meta + KRTCC_SECTOR_SIZE, KRTCC_META_SIZE - KRTCC_SECTOR_SIZE,
			      REQ_OP_WRITE | REQ_FUA);
	if (ret)
		krtcc_err("writing the metadata of %s failed: %d", dev->path, ret);
	return ret;
}

/*
 * A header with the signature is ours: a run it records must lie within
 * the device, and the key must be the image's current key.  Without it,
 * only an image whose ten sectors are all zero (a new image) is
 * initialised; anything else is not ours to overwrite.  Either way the
 * device then runs on a header proven here.
 */
int krtcc_load_metadata(struct krtcc_t *dev)
{
	const struct krtcc_meta_ops *ops = &krtcc_kernel_meta_ops;
	struct my_mempool_ptr meta;
	int ret;

	krtcc_info("begin");
	ret = my_mempool_alloc(&meta, KRTCC_META_SIZE);
	if (ret)
		return ret;
	ret = krtcc_buffer_rw(dev, 0, meta.ptr, KRTCC_META_SIZE, REQ_OP_READ);
	if (ret) {
		krtcc_err("reading the metadata of %s failed: %d", dev->path, ret);
		goto out;
	}

	memset(&dev->reenc_shared_state, 0, sizeof(dev->reenc_shared_state));
	if (krtcc_hdr_check(meta.ptr)) {
		krtcc_warn("Signature at the beginning of the image found!");
		ret = krtcc_hdr_check_state(meta.ptr, dev->capacity);
		if (!ret)
			ret = krtcc_run_capacity(dev, meta.ptr);
		if (!ret)
			ret = krtcc_meta_check(meta.ptr, dev->context.alg_id, dev->context.data_key,
					       ops);
		if (ret == -EKEYREJECTED)
			krtcc_err("the key or algorithm is not the current key of %s", dev->path);
		else if (ret == -EUCLEAN)
			krtcc_err("the metadata of %s are damaged", dev->path);
		if (!ret)
			ret = krtcc_clear_stale(dev, meta.ptr);
		if (!ret)
			ret = krtcc_reenc_resume(dev, meta.ptr);
		goto out;
	}
	if (!krtcc_meta_all_zero(meta.ptr, KRTCC_META_SIZE)) {
		krtcc_err("No signature at the beginning of %s and it is not empty: refused",
			  dev->path);
		ret = -EMEDIUMTYPE;
		goto out;
	}
	krtcc_warn("No signature at the beginning of the image, let's initialize...");
	ret = krtcc_meta_init(meta.ptr, dev->context.alg_id, dev->context.data_key,
			      (u32)dev->capacity, ops);
	if (ret) {
		krtcc_err("Error in init_key_history_item(..).");
		goto out;
	}
	ret = krtcc_buffer_rw(dev, 0, meta.ptr, KRTCC_META_SIZE,
			      REQ_OP_WRITE | REQ_PREFLUSH | REQ_FUA);
	if (ret) {
		krtcc_err("writing the metadata of %s failed: %d", dev->path, ret);
		goto out;
	}
	krtcc_hdr_get_state(meta.ptr, &dev->reenc_shared_state);
	krtcc_info("Ok!");
out:
	if (!ret)
		dev->is_meta_unproven = false;
	memzero_explicit(meta.ptr, KRTCC_META_SIZE);
	my_mempool_free(&meta);
	krtcc_info("end (%d)", ret);
	return ret;
}

/*
 * Key changes, in the device and in a metadata buffer the caller read whole
 * and writes back afterwards (undoing the change, krtcc_key_undo_restore,
 * when that write fails).  The caller holds mx_reenc, which serialises key
 * changes.  The new contexts are built before anything changes, and the
 * buffer is changed only when they exist, so a change that fails (no room
 * in the history, no memory, no cipher) leaves the device on its key, its
 * contexts and its metadata as they were.
 */
int krtcc_push_key_history(struct krtcc_t *dev, u8 *meta, int alg, const u8 *key)
{
	struct crypt_ctx *c;
	int ret;

	lockdep_assert_held(&dev->mx_reenc);
	c = krtcc_new_crypt_ctx(alg, key, &ret);
	if (!c)
		return ret;
	ret = krtcc_meta_push(meta, dev->context.alg_id, dev->context.data_key, alg, key,
			      &krtcc_kernel_meta_ops);
	if (ret) {
		if (ret == -ENOMEM)
			krtcc_err(
				"No available space for adding new key! (Out of KRTCC_RESERVED_SECTORS)");
		krtcc_free_crypt_ctx(c);
		return ret;
	}
	krtcc_install_key(dev, c, alg, key, true);
	return 0;
}

/* The previous key becomes current again, pushed anew. */
int krtcc_push_old_key_history(struct krtcc_t *dev, u8 *meta)
{
	u8 *key = kmalloc(KRTCC_KEY_SIZE, GFP_KERNEL);
	int alg, ret;

	if (!key) {
		krtcc_err("Unable to allocate old_key!");
		return -ENOMEM;
	}
	ret = krtcc_meta_prev_key(meta, dev->context.alg_id, dev->context.data_key, &alg, key,
				  &krtcc_kernel_meta_ops);
	if (ret == -ENOENT)
		ret = 0; /* a single key: nothing to go back to */
	else if (!ret)
		ret = krtcc_push_key_history(dev, meta, alg, key);
	kfree_sensitive(key);
	return ret;
}

/* Undoes the last push: the key before it is current again. */
int krtcc_pop_key_history(struct krtcc_t *dev, u8 *meta)
{
	const struct krtcc_meta_ops *ops = &krtcc_kernel_meta_ops;
	u8 *key = kmalloc(KRTCC_KEY_SIZE, GFP_KERNEL);
	struct crypt_ctx *c = NULL;
	int alg, ret;

	lockdep_assert_held(&dev->mx_reenc);
	if (!key)
		return -ENOMEM;
	ret = krtcc_meta_prev_key(meta, dev->context.alg_id, dev->context.data_key, &alg, key, ops);
	if (ret == -ENOENT) {
		ret = 0;
		goto out;
	}
	if (!ret)
		c = krtcc_new_crypt_ctx(alg, key, &ret);
	if (c)
		ret = krtcc_meta_pop(meta, dev->context.alg_id, dev->context.data_key, &alg, key,
				     ops);
	if (ret) {
		krtcc_free_crypt_ctx(c);
		goto out;
	}
	krtcc_install_key(dev, c, alg, key, false);
out:
	kfree_sensitive(key);
	return ret;
}

#ifdef KRTCC_TEST_HOOKS
/*
 * Faults in the writes of a metadata change, for the tests: armed with
 * "t STEP MASK" or "f STEP MASK", several separated by commas (the write
 * of the change: 1 the area as it was sealed into sector 0, 2 sectors 1 to
 * 9, 3 sector 0; of its undo: 4 sector 0 as it was, 5 sectors 1 to 9 as
 * they were; MASK the sectors of that write that land, in hex, bit i the
 * write's sector i).  "t" is a power cut: nothing more is written.  "f" is
 * a write that fails: the change is undone as after any failed write.
 * Each once.
 */
static char test_meta_fault[64];
module_param_string(test_meta_fault, test_meta_fault, sizeof(test_meta_fault), 0600);

static int krtcc_test_meta_fault(struct krtcc_t *dev, int step, sector_t first, u8 *buf, size_t len,
				 bool *power)
{
	unsigned int at, mask, i;
	bool armed = false;
	char kind, *p;

	kernel_param_lock(THIS_MODULE);
	for (p = test_meta_fault; p && *p && !armed;
	     p = strchr(p, ',') ? strchr(p, ',') + 1 : NULL) {
		p = skip_spaces(p);
		armed = sscanf(p, "%c %u %x", &kind, &at, &mask) == 3 &&
			(kind == 't' || kind == 'f') && at == (unsigned int)step;
		if (armed)
			*p = '-'; /* fired */
	}
	kernel_param_unlock(THIS_MODULE);
	if (!armed)
		return 0;
	for (i = 0; i < len / KRTCC_SECTOR_SIZE; i++)
		if (mask >> i & 1)
			krtcc_buffer_rw(dev, first + i, buf + (size_t)i * KRTCC_SECTOR_SIZE,
					KRTCC_SECTOR_SIZE, REQ_OP_WRITE | REQ_FUA);
	*power = kind == 't';
	krtcc_warn("test fault: write %d of a metadata change of krtcc%d (sectors %x landed)%s",
		   step, dev->number, mask, *power ? ", the power goes" : "");
	return -EIO;
}
#endif

static int krtcc_meta_write(struct krtcc_t *dev, int step, sector_t first, u8 *buf, size_t len,
			    blk_opf_t opf, bool *power)
{
#ifdef KRTCC_TEST_HOOKS
	int ret = krtcc_test_meta_fault(dev, step, first, buf, len, power);

	if (ret)
		return ret;
#endif
	return krtcc_buffer_rw(dev, first, buf, len, opf);
}

/*
 * The first write of a change of the metadata area that spans several
 * sectors (krtcc_layout.h): the area as it is, sealed into sector 0, so
 * that a crash in the writes that follow leaves a binding that fails
 * rather than a header read with a chain it was not written with.  meta
 * is the whole area as read; only its sector 0 changes.  mx_reenc held.
 */
int krtcc_meta_change_begin(struct krtcc_t *dev, u8 *meta)
{
	bool power = false;
	int ret;

	lockdep_assert_held(&dev->mx_reenc);
	ret = krtcc_meta_seal(meta, dev->context.alg_id);
	if (ret == -EBUSY)
		krtcc_err(
			"a chunk of %s is still in work: the keys change once it is settled (a start settles it)",
			dev->path);
	if (!ret)
		ret = krtcc_meta_write(dev, 1, 0, meta, KRTCC_SECTOR_SIZE,
				       REQ_OP_WRITE | REQ_PREFLUSH | REQ_FUA, &power);
	if (ret && ret != -EBUSY)
		krtcc_err("writing the header of %s failed: %d", dev->path, ret);
	return ret;
}

/*
 * The change itself, once the keys and the state in meta are the new
 * ones: sectors 1 to 9, flushed, then the sealed sector 0, whose write
 * alone makes the change take effect.  When a write fails, before (the
 * area as krtcc_meta_change_begin left it) is written back as far as the
 * disk takes it, sector 0 first: its seal binds the chain before, so that
 * a change that kept the hash size reads as before whatever of sectors 1
 * to 9 landed, and one whose sector 0 landed although its write failed is
 * taken back at once; then sectors 1 to 9.  The caller undoes the rest.
 * When the undo does not land either (or the tests' power went), the disk
 * holds the area before or after, or, for a change between 20- and 32-byte
 * hashes of a chain past sector 0, possibly neither: sector 0 as before
 * over sectors 1 to 9 that the change wrote, whose binding fails, and no
 * key opens it (EUCLEAN).  The device refuses key changes, starts and
 * cancels until a header is proven again (krtcc_load_metadata).
 */
int krtcc_meta_change_commit(struct krtcc_t *dev, u8 *meta, const u8 *before)
{
	const size_t rest = KRTCC_META_SIZE - KRTCC_SECTOR_SIZE;
	bool power = false;
	int ret, undo = 0;

	lockdep_assert_held(&dev->mx_reenc);
	ret = krtcc_meta_seal(meta, dev->context.alg_id);
	if (ret) {
		krtcc_err("the changed metadata of %s cannot be sealed: %d", dev->path, ret);
		return ret;
	}
	ret = krtcc_meta_write(dev, 2, 1, meta + KRTCC_SECTOR_SIZE, rest, REQ_OP_WRITE, &power);
	if (!ret)
		ret = krtcc_meta_write(dev, 3, 0, meta, KRTCC_SECTOR_SIZE,
				       REQ_OP_WRITE | REQ_PREFLUSH | REQ_FUA, &power);
	if (!ret)
		return 0;
	krtcc_err("writing the metadata of %s failed: %d; the change is undone", dev->path, ret);
	if (!power)
		undo = krtcc_meta_write(dev, 4, 0, (u8 *)before, KRTCC_SECTOR_SIZE,
					REQ_OP_WRITE | REQ_PREFLUSH | REQ_FUA, &power);
	if (!power && !undo)
		undo = krtcc_meta_write(dev, 5, 1, (u8 *)before + KRTCC_SECTOR_SIZE, rest,
					REQ_OP_WRITE | REQ_FUA, &power);
	if (power || undo) {
		dev->is_meta_unproven = true;
		krtcc_err(
			"undoing the change of the metadata of %s %s (%d): key changes, start and cancel are refused until the device is added again",
			dev->path, power ? "was cut short" : "failed too", undo);
	}
	return ret;
}

/*
 * Before a key change: the contexts and key as they are.  ctx[1] is taken
 * out of the device, so that the change's install does not free it.  With
 * mx_reenc held and the gate closed for reads and writes.
 */
void krtcc_key_undo_save(struct krtcc_t *dev, struct krtcc_key_undo *u)
{
	lockdep_assert_held(&dev->mx_reenc);
	down_write(&dev->ctx_lock);
	u->ctx[0] = dev->ctx[0];
	u->ctx[1] = dev->ctx[1];
	dev->ctx[1] = NULL;
	u->context = dev->context;
	u->s_cryptoapi_hash_alg = dev->s_cryptoapi_hash_alg;
	u->hash_size = dev->hash_size;
	u->iv_size = dev->iv_size;
	u->key_size = dev->key_size;
	up_write(&dev->ctx_lock);
}

static bool krtcc_ctx_kept(struct crypt_ctx *c, struct crypt_ctx *const keep[2])
{
	return c == keep[0] || c == keep[1];
}

/* The change failed: the device is back on exactly what u holds. */
void krtcc_key_undo_restore(struct krtcc_t *dev, struct krtcc_key_undo *u)
{
	struct crypt_ctx *gone[2];
	int i;

	down_write(&dev->ctx_lock);
	for (i = 0; i < 2; i++) {
		gone[i] = krtcc_ctx_kept(dev->ctx[i], u->ctx) ? NULL : dev->ctx[i];
		dev->ctx[i] = u->ctx[i];
	}
	dev->context = u->context;
	dev->s_cryptoapi_hash_alg = u->s_cryptoapi_hash_alg;
	dev->hash_size = u->hash_size;
	dev->iv_size = u->iv_size;
	dev->key_size = u->key_size;
	up_write(&dev->ctx_lock);
	for (i = 0; i < 2; i++)
		krtcc_free_crypt_ctx(gone[i]);
	memzero_explicit(u, sizeof(*u));
}

/* The change is on the disk: what it replaced goes. */
void krtcc_key_undo_drop(struct krtcc_t *dev, struct krtcc_key_undo *u)
{
	int i;

	down_read(&dev->ctx_lock);
	for (i = 0; i < 2; i++)
		if (krtcc_ctx_kept(u->ctx[i], dev->ctx))
			u->ctx[i] = NULL;
	up_read(&dev->ctx_lock);
	for (i = 0; i < 2; i++)
		krtcc_free_crypt_ctx(u->ctx[i]);
	memzero_explicit(u, sizeof(*u));
}

/* Every key of the history in clear, newest first; the number of entries. */
int krtcc_get_key_history(struct krtcc_t *dev, const u8 *meta,
			  struct krtcc_ioctl_reenc_keys_history *out, int max)
{
	return krtcc_meta_keys(meta, dev->context.alg_id, dev->context.data_key, out, max,
			       &krtcc_kernel_meta_ops);
}
