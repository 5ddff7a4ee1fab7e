// SPDX-License-Identifier: GPL-2.0
/*
 * The image metadata as a device meets it: read at creation, checked
 * against the key the device is created with, or written fresh on an empty
 * image.  The layout itself is in krtcc_layout.c.
 */
#include <linux/lockdep.h>
#include <linux/slab.h>

#include "krtcc.h"

/*
 * A header with the signature is ours: a run it records must lie within
 * the device, and the key must be the image's current key.  Without it,
 * only an image whose ten sectors are all zero (a new image) is
 * initialised; anything else is not ours to overwrite.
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
			ret = krtcc_meta_check(meta.ptr, dev->context.alg_id, dev->context.data_key,
					       ops);
		if (ret == -EKEYREJECTED)
			krtcc_err("the key or algorithm is not the current key of %s", dev->path);
		else if (ret == -EUCLEAN)
			krtcc_err("the metadata of %s are damaged", dev->path);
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
	memzero_explicit(meta.ptr, KRTCC_META_SIZE);
	my_mempool_free(&meta);
	krtcc_info("end (%d)", ret);
	return ret;
}

/*
 * Key changes, in the device and in a metadata buffer the caller read whole
 * and writes back afterwards (undoing the change with a pop when that write
 * fails).  The caller holds mx_reenc, which serialises key changes.  The new
 * contexts are built before anything changes, and the buffer is changed
 * only when they exist, so a change that fails (no room in the history, no
 * memory, no cipher) leaves the device on its key, its contexts and its
 * metadata as they were.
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

/* Every key of the history in clear, newest first; the number of entries. */
int krtcc_get_key_history(struct krtcc_t *dev, const u8 *meta,
			  struct krtcc_ioctl_reenc_keys_history *out, int max)
{
	return krtcc_meta_keys(meta, dev->context.alg_id, dev->context.data_key, out, max,
			       &krtcc_kernel_meta_ops);
}
