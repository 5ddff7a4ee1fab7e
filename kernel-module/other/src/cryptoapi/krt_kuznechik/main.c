// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
/*
 * krt_kuznechik: the GOST R 34.12-2015 128-bit cipher as the single-block
 * cipher "krt_kuznechik" and in CBC mode as "cbc(krt_kuznechik)", and the
 * per-sector key hook of the krtcc driver.
 */
#include <crypto/algapi.h>
#include <crypto/internal/skcipher.h>
#include <crypto/skcipher.h>
#include <linux/crypto.h>
#include <linux/module.h>
#include <linux/scatterlist.h>
#include <linux/sched.h>
#include <linux/slab.h>

#include "../../common/cryptography/krt_fault.h"
#include "krt_kuznechik.h"
#include "kuznechik/BaseSecretKey.h"

#define KRT_MODULE "krt_kuznechik"
#define krt_log(level, fmt, ...) \
	printk(level "%s [task=%pK] %s: " fmt "\n", KRT_MODULE, current, __func__, ##__VA_ARGS__)

#ifdef KRT_FAULT_INJECTION
MODULE_PARM_DESC(fault_inject, "test builds: fail the next N key settings");
#endif

struct crypto_kuznechik_ctx {
	CBaseSecretKeyCtx *ctx;
};

static int CreateCBaseSecretKeyCtx(CBaseSecretKeyCtx **ppctx)
{
	if (!ppctx) {
		krt_log(KERN_ERR, "Invalid argument!");
		return -EINVAL;
	}
	*ppctx = kzalloc(sizeof(**ppctx), GFP_KERNEL);
	if (!*ppctx) {
		krt_log(KERN_ERR, "Unable to allocate struct CBaseSecretKeyCtx!");
		return -ENOMEM;
	}
	return 0;
}

static int DestroyCBaseSecretKeyCtx(CBaseSecretKeyCtx **ppctx)
{
	if (!ppctx || !*ppctx) {
		krt_log(KERN_ERR, "Invalid argument!");
		return -EINVAL;
	}
	kfree_sensitive(*ppctx);
	*ppctx = NULL;
	return 0;
}

static int crypto_kuznechik_init(struct crypto_tfm *tfm)
{
	struct crypto_kuznechik_ctx *c = crypto_tfm_ctx(tfm);
	int err = CreateCBaseSecretKeyCtx(&c->ctx);

	if (err)
		krt_log(KERN_ERR, "Error while create crypto begin context");
	return err;
}

static void crypto_kuznechik_exit(struct crypto_tfm *tfm)
{
	struct crypto_kuznechik_ctx *c = crypto_tfm_ctx(tfm);

	if (DestroyCBaseSecretKeyCtx(&c->ctx))
		krt_log(KERN_ERR, "Error while establish crypto end context");
}

static int crypto_kuznechik_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len)
{
	struct crypto_kuznechik_ctx *c = crypto_tfm_ctx(tfm);
	int err;

	if (key_len != Gost15_KeySize) {
		ReleaseCBaseSecretKeyCtx(c->ctx);
		return -EINVAL;
	}
	if (fault_take()) {
		ReleaseCBaseSecretKeyCtx(c->ctx);
		err = -EIO;
	} else {
		err = InitCBaseSecretKeyCtx(in_key, c->ctx);
	}
	if (err)
		krt_log(KERN_ERR, "Error while init crypto begin context");
	return err;
}

static void kuznechik_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const Gost15Context *g =
		&((struct crypto_kuznechik_ctx *)crypto_tfm_ctx(tfm))->ctx->cntxtGOST15Alg;

	if (out != in)
		memcpy(out, in, Gost15_BlockSize);
	/* The crypto API runs no block operation on an unkeyed transform; should
	 * one come anyway, it must not hand back the plaintext.  The slot says
	 * whether a key is set; the block goes through a direct call, not the
	 * slot, since the CBC template calls here once per 16 bytes. */
	if (g->BaseContext.Encrypt)
		Gost15Encrypt(g, out);
	else
		memset(out, 0, Gost15_BlockSize);
}

static void kuznechik_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const Gost15Context *g =
		&((struct crypto_kuznechik_ctx *)crypto_tfm_ctx(tfm))->ctx->cntxtGOST15Alg;

	if (out != in)
		memcpy(out, in, Gost15_BlockSize);
	if (g->BaseContext.Decrypt)
		Gost15Decrypt(g, out);
	else
		memset(out, 0, Gost15_BlockSize);
}

static struct crypto_alg kuznechik_alg = {
	.cra_name = "krt_kuznechik",
	.cra_driver_name = "krt_kuznechik",
	.cra_priority = 100,
	.cra_flags = CRYPTO_ALG_TYPE_CIPHER,
	.cra_blocksize = Gost15_BlockSize,
	.cra_ctxsize = sizeof(struct crypto_kuznechik_ctx),
	.cra_alignmask = 0,
	.cra_module = THIS_MODULE,
	.cra_init = crypto_kuznechik_init,
	.cra_exit = crypto_kuznechik_exit,
	.cra_u = {
		.cipher = {
			.cia_min_keysize = Gost15_KeySize,
			.cia_max_keysize = Gost15_KeySize,
			.cia_setkey = crypto_kuznechik_set_key,
			.cia_encrypt = kuznechik_encrypt,
			.cia_decrypt = kuznechik_decrypt,
		},
	},
};

/*
 * "cbc(krt_kuznechik)": the same CBC as the kernel's template over the
 * cipher above, but with the block function called directly.  The template
 * reaches each 16-byte block through two pointers (its cipher's and our key
 * context's slot); at a sector of 32 blocks that is what the driver pays
 * most for after the cipher itself.  Its higher priority makes it the one
 * the crypto API hands out under that name.
 *
 * The hook keeps the levels of the key tree in this context, so a sector
 * of the run whose key the transform holds costs a comparison, and the
 * next run one tree step and one key schedule.
 */
struct kuznechik_cbc_ctx {
	Gost15Context cipher;
	/* the hook's levels of the key tree, for the data key it saw last */
	CKeyTreeCache tree;
	/* the round keys are those of the sector key tree gave last; any
	 * other key setting clears it */
	bool tree_keyed;
};

static int kuznechik_cbc_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int key_len)
{
	struct kuznechik_cbc_ctx *c = crypto_skcipher_ctx(tfm);
	int err = fault_take() ? -EIO : Gost15InitCntx(&c->cipher, key, key_len);

	c->tree_keyed = false;
	if (err) {
		Gost15ReleaseCntx(&c->cipher);
		krt_log(KERN_ERR, "Error while init crypto begin context");
	}
	return err;
}

/*
 * The address of len bytes that one scatterlist entry holds within one page
 * of the kernel's direct map, or NULL.  The driver's requests are of that
 * kind: one sector of a pool buffer or of a bio's page.
 */
static u8 *kuznechik_cbc_flat(struct scatterlist *sg, unsigned int len)
{
	if (sg->length < len || sg->offset + len > PAGE_SIZE || PageHighMem(sg_page(sg)))
		return NULL;
	return sg_virt(sg);
}

/*
 * One call into the core per walk step: the rounds are compiled into its
 * loop.  A request whose source and destination each lie flat in a page
 * goes to the core at once: the driver sends one request per sector, and
 * a walk set up and torn down for its single step is work paid per sector.
 */
static int kuznechik_cbc_crypt(struct skcipher_request *req, bool encrypt)
{
	const struct kuznechik_cbc_ctx *c = crypto_skcipher_ctx(crypto_skcipher_reqtfm(req));
	unsigned int len = req->cryptlen;
	struct skcipher_walk walk;
	u8 *src, *dst;
	int err;

	if (len && !(len % Gost15_BlockSize)) {
		src = kuznechik_cbc_flat(req->src, len);
		dst = kuznechik_cbc_flat(req->dst, len);
		if (src && dst) {
			if (encrypt)
				Gost15CbcEncrypt(&c->cipher, req->iv, dst, src, len);
			else
				Gost15CbcDecrypt(&c->cipher, req->iv, dst, src, len);
			return 0;
		}
	}
	err = skcipher_walk_virt(&walk, req, false);

	while (walk.nbytes) {
		unsigned int n = round_down(walk.nbytes, Gost15_BlockSize);

		if (encrypt)
			Gost15CbcEncrypt(&c->cipher, walk.iv, walk.dst.virt.addr,
					 walk.src.virt.addr, n);
		else
			Gost15CbcDecrypt(&c->cipher, walk.iv, walk.dst.virt.addr,
					 walk.src.virt.addr, n);
		err = skcipher_walk_done(&walk, walk.nbytes - n);
	}
	return err;
}

static int kuznechik_cbc_encrypt(struct skcipher_request *req)
{
	return kuznechik_cbc_crypt(req, true);
}

static int kuznechik_cbc_decrypt(struct skcipher_request *req)
{
	return kuznechik_cbc_crypt(req, false);
}

static void kuznechik_cbc_exit(struct crypto_skcipher *tfm)
{
	memzero_explicit(crypto_skcipher_ctx(tfm), sizeof(struct kuznechik_cbc_ctx));
}

static struct skcipher_alg kuznechik_cbc_alg = {
	.base = {
		.cra_name = "cbc(krt_kuznechik)",
		.cra_driver_name = "cbc-krt_kuznechik",
		.cra_priority = 200,
		.cra_blocksize = Gost15_BlockSize,
		.cra_ctxsize = sizeof(struct kuznechik_cbc_ctx),
		.cra_alignmask = 0,
		.cra_module = THIS_MODULE,
	},
	.min_keysize = Gost15_KeySize,
	.max_keysize = Gost15_KeySize,
	.ivsize = Gost15_BlockSize,
	.setkey = kuznechik_cbc_setkey,
	.encrypt = kuznechik_cbc_encrypt,
	.decrypt = kuznechik_cbc_decrypt,
	.exit = kuznechik_cbc_exit,
};

/* The transform holds the key of sector's run under key already. */
static bool kuznechik_cbc_holds(struct crypto_skcipher *tfm, const struct kuznechik_cbc_ctx *c,
				const u8 *key, unsigned long sector)
{
	return c->tree_keyed && c->tree.uValid == 3 && c->tree.llSeed[2] == (sector & g_llC3) &&
	       !crypto_memneq(c->tree.vKey, key, Gost15_KeySize) &&
	       !(crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY);
}

void CAPI_DoCBCFunc_KUZ(u8 *iv, unsigned long sector, u8 *key, struct crypto_skcipher *tfm)
{
	struct kuznechik_cbc_ctx *c = NULL;
	u8 k[Gost15_KeySize];

	/* a transform of another implementation is keyed afresh every time */
	if (crypto_skcipher_alg(tfm) == &kuznechik_cbc_alg) {
		c = crypto_skcipher_ctx(tfm);
		if (kuznechik_cbc_holds(tfm, c, key, sector))
			return;
		DiversKeyByTLSTREECached(&c->tree, key, sector, k);
	} else {
		DiversKeyByTLSTREE(key, sector, k);
	}
	/* A failed setkey marks the transform unkeyed already; say it again so
	 * that no path can leave the previous sector's key in force. */
	if (crypto_skcipher_setkey(tfm, k, sizeof(k)))
		crypto_skcipher_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
	else if (c)
		c->tree_keyed = true;
	memzero_explicit(k, sizeof(k));
}
EXPORT_SYMBOL(CAPI_DoCBCFunc_KUZ);
EXPORT_SYMBOL(DiversKeyByTLSTREE);

static int __init kuznechik_init(void)
{
	int err = crypto_register_alg(&kuznechik_alg);

	if (!err) {
		err = crypto_register_skcipher(&kuznechik_cbc_alg);
		if (err)
			crypto_unregister_alg(&kuznechik_alg);
	}
	krt_log(KERN_INFO, "kuznechik_init: %d", err);
	return err;
}

static void __exit kuznechik_fini(void)
{
	krt_log(KERN_INFO, "kuznechik_fini");
	crypto_unregister_skcipher(&kuznechik_cbc_alg);
	crypto_unregister_alg(&kuznechik_alg);
}

module_init(kuznechik_init);
module_exit(kuznechik_fini);

MODULE_LICENSE("Dual BSD/GPL");
MODULE_DESCRIPTION("Kuznechik (GOST 34.12-2018) Cipher Algorithm");
MODULE_ALIAS_CRYPTO("krt_kuznechik");
