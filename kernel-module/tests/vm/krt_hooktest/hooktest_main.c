// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
/*
 * Test-only module: exposes the exported sector routines of krt_kuznechik
 * and krt_magma through /dev/krt_hooktest, so a user-space test can compare
 * them with what krt_core computes on the host.  Each open file keeps its own
 * CBC transforms, the way the driver does, so a test can check that a failed
 * key change never leaves an older sector's key in force.
 */
#include <crypto/skcipher.h>
#include <linux/crypto.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/scatterlist.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "../../../other/src/common/cryptography/cryptography.h"
#include "../../../other/src/cryptoapi/krt_kuznechik/krt_kuznechik.h"
#include "../../../other/src/cryptoapi/krt_magma/krt_magma.h"
#include "krt_hooktest.h"

// State of one open file of the device: tfm[0] runs cbc(krt_kuznechik) and tfm[1] cbc(krt_magma).
// ht_sector allocates each one on first use and it lives until release, so later requests on the
// same file reach the same transform. The lock keeps two ioctls on one file from using them at
// once.
struct ht_file {
	struct crypto_skcipher *tfm[2]; /* cbc(krt_kuznechik), cbc(krt_magma) */
	struct mutex lock;
};

static int ht_open(struct inode *inode, struct file *f)
{
	// Zeroing leaves both tfm slots NULL until a sector request fills them, and ht_release relies
	// on that to free only the allocated ones.
	struct ht_file *h = kzalloc(sizeof(*h), GFP_KERNEL);

	if (!h)
		return -ENOMEM;
	mutex_init(&h->lock);
	f->private_data = h;
	return 0;
}

static int ht_release(struct inode *inode, struct file *f)
{
	struct ht_file *h = f->private_data;
	int i;

	for (i = 0; i < 2; i++)
		if (h->tfm[i])
			crypto_free_skcipher(h->tfm[i]);
	kfree(h);
	return 0;
}

// Runs CBC over the 512 data bytes, decrypting when KRT_HT_DECRYPT is set, from an all-zero IV.
// The sector routine is first handed that IV, the sector, the key and the transform. Its return
// value is not read, so a failed key change reaches the caller only as the CBC call's error.
static int ht_sector(struct ht_file *h, int which, struct krt_ht_req *r)
{
	static const char *const names[2] = { "cbc(krt_kuznechik)", "cbc(krt_magma)" };
	struct skcipher_request *req;
	struct scatterlist sg;
	DECLARE_CRYPTO_WAIT(wait);
	u8 iv[16] = { 0 };
	u8 *buf;
	int err;

	if (!h->tfm[which]) {
		struct crypto_skcipher *tfm = crypto_alloc_skcipher(names[which], 0, 0);

		if (IS_ERR(tfm))
			return PTR_ERR(tfm);
		h->tfm[which] = tfm;
	}
	if (which == 0)
		CAPI_DoCBCFunc_KUZ(iv, r->sector, r->key, h->tfm[0]);
	else
		CAPI_DoCBCFunc_MAG(iv, r->sector, r->key, h->tfm[1]);

	// The cipher works on a copy, so on any error r->data keeps the caller's input.
	buf = kmemdup(r->data, sizeof(r->data), GFP_KERNEL);
	req = skcipher_request_alloc(h->tfm[which], GFP_KERNEL);
	// Either allocation may have failed, and kfree and skcipher_request_free both accept NULL, so
	// this one path releases whatever was obtained.
	if (!buf || !req) {
		kfree(buf);
		skcipher_request_free(req);
		return -ENOMEM;
	}
	sg_init_one(&sg, buf, sizeof(r->data));
	// crypto_wait_req blocks until crypto_req_done reports an asynchronous completion, so err is
	// final on return.
	skcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &wait);
	skcipher_request_set_crypt(req, &sg, &sg, sizeof(r->data), iv);
	err = crypto_wait_req(r->flags & KRT_HT_DECRYPT ? crypto_skcipher_decrypt(req) :
							  crypto_skcipher_encrypt(req),
			      &wait);
	if (!err)
		memcpy(r->data, buf, sizeof(r->data));
	skcipher_request_free(req);
	kfree_sensitive(buf);
	return err;
}

// Computes the sector MAC twice on one context so the caller can compare the two. It then returns
// -EFAULT unless mac_destroy_ctx succeeds and also sets the pointer to NULL.
static int ht_sector_mac(struct krt_ht_req *r)
{
	PMacCtx ctx = kzalloc(sizeof(*ctx), GFP_KERNEL);

	if (!ctx)
		return -ENOMEM;
	ctx->s = MAGMA_MAC_SIZE;
	r->mac[0] = my_zmhx_data_mac(r->key, r->sector, r->data, ctx);
	r->mac[1] = my_zmhx_data_mac(r->key, r->sector, r->data, ctx);
	if (mac_destroy_ctx(&ctx) != SUCCESS || ctx)
		return -EFAULT;
	return 0;
}

// Each routine's outcome goes back in r->result while the ioctl itself returns 0. Only a wrong
// command, an unknown op or a failed copy fails the call.
static long ht_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	struct ht_file *h = f->private_data;
	struct krt_ht_req *r;
	PMacCtx none = NULL;
	const char *name = "";
	long err = 0;

	if (cmd != KRT_HT_IOCTL)
		return -ENOTTY;
	r = memdup_user((void __user *)arg, sizeof(*r));
	if (IS_ERR(r))
		return PTR_ERR(r);
	mutex_lock(&h->lock);
	switch (r->op) {
	case KRT_HT_KUZ_SECTOR:
		r->result = ht_sector(h, 0, r);
		break;
	case KRT_HT_MAG_SECTOR:
		r->result = ht_sector(h, 1, r);
		break;
	case KRT_HT_KUZ_KEY:
		DiversKeyByTLSTREE(r->key, r->sector, r->data);
		r->result = 0;
		break;
	case KRT_HT_MAG_KEY:
		r->result = zmhx_data_divers_key(r->key, r->sector, r->data);
		break;
	case KRT_HT_SECTOR_MAC:
		r->result = ht_sector_mac(r);
		break;
	case KRT_HT_MAC_DESTROY:
		r->mac[0] = mac_destroy_ctx(NULL);
		r->mac[1] = mac_destroy_ctx(&none);
		r->result = 0;
		break;
	case KRT_HT_HASH_NAME:
		r->result = get_hash_name_by_alg_id(r->alg_id, &name);
		strscpy(r->name, r->result ? "" : name, sizeof(r->name));
		break;
	default:
		// An unknown op skips the copy back, so the caller's buffer is left as it was.
		err = -EINVAL;
	}
	mutex_unlock(&h->lock);
	if (!err && copy_to_user((void __user *)arg, r, sizeof(*r)))
		err = -EFAULT;
	// The request holds a key, so it is wiped as it is freed.
	kfree_sensitive(r);
	return err;
}

static const struct file_operations ht_fops = {
	.owner = THIS_MODULE,
	.open = ht_open,
	.release = ht_release,
	.unlocked_ioctl = ht_ioctl,
	.llseek = noop_llseek,
};

static struct miscdevice ht_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "krt_hooktest",
	.fops = &ht_fops,
	.mode = 0600,
};

module_misc_device(ht_dev);

MODULE_LICENSE("Dual BSD/GPL");
MODULE_DESCRIPTION("Test access to the GOST sector routines");
