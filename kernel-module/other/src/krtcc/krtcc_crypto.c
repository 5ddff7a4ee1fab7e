// SPDX-License-Identifier: GPL-2.0
/*
 * Sector encryption contexts: one CBC transform per context, prepared for
 * every sector by the hook of the device's algorithm (a key derived for the
 * sector for Magma and Kuznechik, the sector number in the IV for AES).
 */
#include <linux/bio.h>
#include <linux/module.h>
#include <linux/scatterlist.h>
#include <linux/slab.h>
#include <linux/timekeeping.h>
#include <asm/unaligned.h>
#include <crypto/hash.h>

#include "../common/cryptography/cryptography.h"
#include "../cryptoapi/krt_kuznechik/krt_kuznechik.h"
#include "../cryptoapi/krt_magma/krt_magma.h"
#include "krtcc.h"

static void CAPI_DoCBCFunc_AES(u8 *iv, unsigned long sector, u8 *key, struct crypto_skcipher *tfm)
{
	put_unaligned_le64((u64)sector, iv);
}

int krtcc_alg_name(int alg_id, const char **name)
{
	switch (alg_id) {
	case calg_zmh2:
	case calg_magma:
		*name = "cbc(krt_magma)";
		return 0;
	case calg_kuznechik:
		*name = "cbc(krt_kuznechik)";
		return 0;
	case calg_aes:
		*name = "cbc(aes)";
		return 0;
	default:
		krtcc_err("ERROR: unsupported alg_id.");
		return -EINVAL;
	}
}

static TCAPI_DoCBCFunc krtcc_alg_hook(int alg_id)
{
	switch (alg_id) {
	case calg_zmh2:
	case calg_magma:
		return CAPI_DoCBCFunc_MAG;
	case calg_kuznechik:
		return CAPI_DoCBCFunc_KUZ;
	case calg_aes:
		return CAPI_DoCBCFunc_AES;
	default:
		return NULL;
	}
}

static void krtcc_done_crypto_context_one(struct cryptoapi_ctx *ctx)
{
	/* the request holds the expanded key schedule: freed zeroed */
	skcipher_request_free(ctx->req);
	if (!IS_ERR_OR_NULL(ctx->tfm))
		crypto_free_skcipher(ctx->tfm);
	if (!IS_ERR_OR_NULL(ctx->mac))
		crypto_free_shash(ctx->mac);
	memzero_explicit(ctx, sizeof(*ctx));
}

static int krtcc_init_crypto_context_one(struct cryptoapi_ctx *ctx, int alg_id, const u8 *key)
{
	const char *name;
	int ret;

	memset(ctx, 0, sizeof(*ctx));
	ret = krtcc_alg_name(alg_id, &name);
	if (ret)
		return ret;
	ctx->pfn = krtcc_alg_hook(alg_id);
	ctx->tfm = crypto_alloc_skcipher(name, 0, 0);
	if (IS_ERR(ctx->tfm)) {
		ret = PTR_ERR(ctx->tfm);
		krtcc_err("error allocating %s: %d", name, ret);
		ctx->tfm = NULL;
		return ret;
	}
	ctx->ivsize = crypto_skcipher_ivsize(ctx->tfm);
	if (ctx->ivsize < 8 || ctx->ivsize > 16) {
		krtcc_log(KERN_CRIT, "Too small IV size!");
		ret = -EINVAL;
		goto fail;
	}
	ret = crypto_skcipher_setkey(ctx->tfm, key, KRTCC_KEY_SIZE);
	if (ret) {
		krtcc_err("setting the key of %s failed: %d", name, ret);
		goto fail;
	}
	memcpy(ctx->key, key, KRTCC_KEY_SIZE);
	ctx->req = skcipher_request_alloc(ctx->tfm, GFP_KERNEL);
	if (!ctx->req) {
		krtcc_err("error allocating skcipher request");
		ret = -ENOMEM;
		goto fail;
	}
	crypto_init_wait(&ctx->wait);
	skcipher_request_set_callback(ctx->req,
				      CRYPTO_TFM_REQ_MAY_BACKLOG | CRYPTO_TFM_REQ_MAY_SLEEP,
				      crypto_req_done, &ctx->wait);
	return 0;
fail:
	krtcc_done_crypto_context_one(ctx);
	return ret;
}

void krtcc_free_crypt_ctx(struct crypt_ctx *c)
{
	if (!c)
		return;
	krtcc_done_crypto_context_one(&c->encrypt);
	krtcc_done_crypto_context_one(&c->decrypt);
	kfree_sensitive(c);
}

struct crypt_ctx *krtcc_new_crypt_ctx(int alg_id, const u8 *key, int *err)
{
	struct crypt_ctx *c = kzalloc(sizeof(*c), GFP_KERNEL);

	if (!c) {
		krtcc_err("Unable to allocate crypt_ctx!");
		*err = -ENOMEM;
		return NULL;
	}
	*err = krtcc_init_crypto_context_one(&c->encrypt, alg_id, key);
	if (!*err)
		*err = krtcc_init_crypto_context_one(&c->decrypt, alg_id, key);
	if (*err) {
		krtcc_free_crypt_ctx(c);
		return NULL;
	}
	return c;
}

/*
 * Makes contexts c, built for (alg, key), the current ones: under ctx_lock,
 * so no I/O thread is using a context while they change.  With keep_old the
 * current contexts become entry 1 (the previous key); else they go.
 */
void krtcc_install_key(struct krtcc_t *dev, struct crypt_ctx *c, int alg, const u8 *key,
		       bool keep_old)
{
	const char *hash = NULL;
	struct crypt_ctx *gone;

	get_hash_name_by_alg_id(alg, &hash);
	down_write(&dev->ctx_lock);
	if (keep_old) {
		gone = dev->ctx[1];
		dev->ctx[1] = dev->ctx[0];
	} else {
		gone = dev->ctx[0];
	}
	dev->ctx[0] = c;
	dev->context.alg_id = alg;
	if (key != dev->context.data_key)
		memcpy(dev->context.data_key, key, KRTCC_KEY_SIZE);
	dev->s_cryptoapi_hash_alg = hash;
	dev->hash_size = krtcc_hash_size(alg);
	dev->iv_size = (int)c->encrypt.ivsize;
	dev->key_size = KRTCC_KEY_SIZE;
	up_write(&dev->ctx_lock);
	krtcc_free_crypt_ctx(gone);
}

/*
 * Builds the current key's contexts from context.alg_id and data_key.  The
 * new set is made first, so a failure leaves the device with the contexts
 * it had.
 */
int krtcc_init_crypto_context(struct krtcc_t *dev)
{
	const char *hash;
	struct crypt_ctx *c;
	int ret;

	ret = get_hash_name_by_alg_id(dev->context.alg_id, &hash);
	if (ret)
		return ret;
	c = krtcc_new_crypt_ctx(dev->context.alg_id, dev->context.data_key, &ret);
	if (!c)
		return ret;
	if (dev->is_zmh) {
		ret = krtcc_token_ctx_init(c, dev->context.imit_key);
		if (ret) {
			krtcc_free_crypt_ctx(c);
			return ret;
		}
	}
	krtcc_install_key(dev, c, dev->context.alg_id, dev->context.data_key, false);
	return 0;
}

void krtcc_done_crypto_context_all(struct krtcc_t *dev)
{
	int i;

	down_write(&dev->ctx_lock);
	for (i = 0; i < 2; i++) {
		krtcc_free_crypt_ctx(dev->ctx[i]);
		dev->ctx[i] = NULL;
	}
	up_write(&dev->ctx_lock);
}

static int krtcc_cbc_sg(struct cryptoapi_ctx *ctx, struct scatterlist *src, struct scatterlist *dst,
			unsigned int len, u8 *iv, bool is_encrypt)
{
	int ret;

	skcipher_request_set_crypt(ctx->req, src, dst, len, iv);
	ret = crypto_wait_req(is_encrypt ? crypto_skcipher_encrypt(ctx->req) :
					   crypto_skcipher_decrypt(ctx->req),
			      &ctx->wait);
	if (ret)
		krtcc_err_ratelimited("failed with error: %d", ret);
	return ret;
}

static int krtcc_cbc(struct cryptoapi_ctx *ctx, u8 *buf, unsigned int len, u8 *iv, bool is_encrypt)
{
	struct scatterlist sg;

	sg_init_one(&sg, buf, len);
	return krtcc_cbc_sg(ctx, &sg, &sg, len, iv, is_encrypt);
}

int CAPI_DoCBCSector(unsigned long sector, u8 *buffer, struct cryptoapi_ctx *ctx, bool is_encrypt)
{
	u8 iv[16] = { 0 };

	ctx->pfn(iv, sector, ctx->key, ctx->tfm);
	return krtcc_cbc(ctx, buffer, KRTCC_SECTOR_SIZE, iv, is_encrypt);
}

static int krtcc_crypt_buffer(unsigned long sector, u8 *buf, u32 sects, struct cryptoapi_ctx *ctx,
			      bool is_encrypt)
{
	u32 i;
	int ret;

	for (i = 0; i < sects; i++) {
		ret = CAPI_DoCBCSector(sector + i, buf + (size_t)i * KRTCC_SECTOR_SIZE, ctx,
				       is_encrypt);
		if (ret)
			return ret;
	}
	return 0;
}

/* Encrypts sects sectors in place, numbered from sector on. */
int de_lute_buffer(unsigned long sector, u8 *buf, u32 sects, struct cryptoapi_ctx *ctx)
{
	return krtcc_crypt_buffer(sector, buf, sects, ctx, true);
}

/* Decrypts sects sectors in place, numbered from sector on. */
int e_vaporate_buffer(unsigned long sector, u8 *buf, u32 sects, struct cryptoapi_ctx *ctx)
{
	return krtcc_crypt_buffer(sector, buf, sects, ctx, false);
}

/*
 * Encrypts sects sectors of the bio's data at *iter into buf, or decrypts
 * them from buf into the bio, so that the plaintext is never copied on its
 * way.  Each segment the iterator meets holds whole sectors (the caller
 * checks); the iterator ends past the sectors.
 */
int krtcc_crypt_bio(unsigned long sector, u8 *buf, u32 sects, struct bio *bio,
		    struct bvec_iter *iter, struct cryptoapi_ctx *ctx, bool is_encrypt)
{
	struct scatterlist sg_buf, sg_bio;
	u32 i;
	int ret;

	sg_init_table(&sg_buf, 1);
	sg_init_table(&sg_bio, 1);
	for (i = 0; i < sects; i++) {
		struct bio_vec bv = bio_iter_iovec(bio, *iter);
		u8 iv[16] = { 0 };

		sg_set_buf(&sg_buf, buf + (size_t)i * KRTCC_SECTOR_SIZE, KRTCC_SECTOR_SIZE);
		sg_set_page(&sg_bio, bv.bv_page, KRTCC_SECTOR_SIZE, bv.bv_offset);
		ctx->pfn(iv, sector + i, ctx->key, ctx->tfm);
		ret = is_encrypt ?
			      krtcc_cbc_sg(ctx, &sg_bio, &sg_buf, KRTCC_SECTOR_SIZE, iv, true) :
			      krtcc_cbc_sg(ctx, &sg_buf, &sg_bio, KRTCC_SECTOR_SIZE, iv, false);
		if (ret)
			return ret;
		bio_advance_iter_single(bio, iter, KRTCC_SECTOR_SIZE);
	}
	return 0;
}

/* The key history's crypto: key hashes and key wrapping, by algorithm. */
static int krtcc_meta_key_hash(void *opaque, int alg, const u8 *key, u8 *out)
{
	struct crypto_shash *tfm;
	const char *name;
	int ret;

	ret = get_hash_name_by_alg_id(alg, &name);
	if (ret)
		return ret;
	tfm = crypto_alloc_shash(name, 0, 0);
	if (IS_ERR(tfm)) {
		ret = PTR_ERR(tfm);
		krtcc_err("Error while crypto_alloc_shash(..): %d.", ret);
		return ret;
	}
	ret = crypto_shash_tfm_digest(tfm, key, KRTCC_KEY_SIZE, out);
	if (ret)
		krtcc_err("Error while crypto_shash_final(..): %d.", ret);
	crypto_free_shash(tfm);
	return ret;
}

static int krtcc_meta_key_wrap(void *opaque, int alg, const u8 *key, u8 *buf, bool encrypt)
{
	struct cryptoapi_ctx ctx;
	u8 iv[16] = { 0 };
	u8 *tmp;
	int ret;

	/* the caller's buffer may be on the stack, which a scatterlist cannot map */
	tmp = kmemdup(buf, KRTCC_KEY_SIZE, GFP_KERNEL);
	if (!tmp)
		return -ENOMEM;
	ret = krtcc_init_crypto_context_one(&ctx, alg, key);
	if (ret) {
		krtcc_err("Error while establish meta crypto context");
		goto out;
	}
	ret = krtcc_cbc(&ctx, tmp, KRTCC_KEY_SIZE, iv, encrypt);
	if (ret)
		krtcc_err("Error while CAPI_DoIV(.., %s)", encrypt ? "true" : "false");
	else
		memcpy(buf, tmp, KRTCC_KEY_SIZE);
	krtcc_done_crypto_context_one(&ctx);
out:
	kfree_sensitive(tmp);
	return ret;
}

static u32 krtcc_meta_now(void *opaque)
{
	return (u32)ktime_get_real_seconds();
}

const struct krtcc_meta_ops krtcc_kernel_meta_ops = {
	.key_hash = krtcc_meta_key_hash,
	.key_wrap = krtcc_meta_key_wrap,
	.now = krtcc_meta_now,
};
