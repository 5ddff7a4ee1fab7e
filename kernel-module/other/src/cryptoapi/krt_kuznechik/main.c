// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
/*
 * krt_kuznechik: the GOST R 34.12-2015 128-bit cipher as the single-block
 * cipher "krt_kuznechik", and the per-sector key hook of the krtcc driver.
 */
#include <crypto/algapi.h>
#include <crypto/internal/cipher.h>
#include <crypto/internal/skcipher.h>
#include <crypto/skcipher.h>
#include <linux/crypto.h>
#include <linux/module.h>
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
	/* The sector hook's levels of the key tree, for the data key last seen. */
	CKeyTreeCache tree;
	/* The round keys are the sector key that tree gave last; any other
	 * key setting clears it. */
	bool tree_keyed;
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
	ReleaseKeyTreeCache(&c->tree);
	c->tree_keyed = false;
}

static int crypto_kuznechik_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len)
{
	struct crypto_kuznechik_ctx *c = crypto_tfm_ctx(tfm);
	int err;

	c->tree_keyed = false;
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
 * The context of our cipher under a "cbc(krt_kuznechik)" transform (the
 * kernel's CBC template over one block cipher), where the hook keeps its
 * key tree; NULL for any other transform, which the hook then keys afresh
 * for every sector.
 */
static struct crypto_kuznechik_ctx *hook_ctx(struct crypto_skcipher *tfm)
{
	struct crypto_tfm *inner;

	if (strcmp(crypto_tfm_alg_driver_name(crypto_skcipher_tfm(tfm)), "cbc(krt_kuznechik)"))
		return NULL;
	inner = crypto_cipher_tfm(skcipher_cipher_simple(tfm));
	return inner->__crt_alg == &kuznechik_alg ? crypto_tfm_ctx(inner) : NULL;
}

void CAPI_DoCBCFunc_KUZ(u8 *iv, unsigned long sector, u8 *key, struct crypto_skcipher *tfm)
{
	struct crypto_kuznechik_ctx *c = hook_ctx(tfm);
	u8 k[Gost15_KeySize];

	if (!c) {
		DiversKeyByTLSTREE(key, sector, k);
	} else if (!DiversKeyByTLSTREECached(&c->tree, key, sector, k) && c->tree_keyed &&
		   !(crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)) {
		/* a sector of the run whose key the cipher holds already */
		memzero_explicit(k, sizeof(k));
		return;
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

	krt_log(KERN_INFO, "kuznechik_init: %d", err);
	return err;
}

static void __exit kuznechik_fini(void)
{
	krt_log(KERN_INFO, "kuznechik_fini");
	crypto_unregister_alg(&kuznechik_alg);
}

module_init(kuznechik_init);
module_exit(kuznechik_fini);

MODULE_LICENSE("Dual BSD/GPL");
MODULE_DESCRIPTION("Kuznechik (GOST 34.12-2018) Cipher Algorithm");
MODULE_ALIAS_CRYPTO("krt_kuznechik");
