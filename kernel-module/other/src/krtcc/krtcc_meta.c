// SPDX-License-Identifier: GPL-2.0
/*
 * The image metadata as a device meets it: read at creation, checked
 * against the key the device is created with, or written fresh on an empty
 * image.  The layout itself is in krtcc_layout.c.
 */
#include "krtcc.h"

/*
 * A header with the signature is ours: the key must be the image's current
 * key.  Without it, only an image whose ten sectors are all zero (a new
 * image) is initialised; anything else is not ours to overwrite.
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
		ret = krtcc_meta_check(meta.ptr, dev->context.alg_id, dev->context.data_key, ops);
		if (ret == -EKEYREJECTED)
			krtcc_err("the key or algorithm is not the current key of %s", dev->path);
		else if (ret == -EUCLEAN)
			krtcc_err("the metadata of %s are damaged", dev->path);
		else if (ret == -EOPNOTSUPP)
			krtcc_err("%s records a re-encryption in progress, which this version cannot resume",
				  dev->path);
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
	my_mempool_free(&meta);
	krtcc_info("end (%d)", ret);
	return ret;
}
