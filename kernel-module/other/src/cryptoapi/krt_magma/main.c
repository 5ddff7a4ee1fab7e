// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
/*
 * krt_magma: the GOST 64-bit cipher as "krt_magma", its MAC as the keyed
 * hash "krt_mac", and the Magma sector keys (KDF_TREE over an HMAC of
 * "krt_stribog256") with the per-sector hook of the krtcc driver.
 */
#include <crypto/algapi.h>
#include <crypto/hash.h>
#include <crypto/internal/hash.h>
#include <crypto/skcipher.h>
#include <linux/crypto.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/slab.h>

#include "../../common/cryptography/cryptography.h"
#include "../../common/cryptography/krt_fault.h"
#include "krt_magma.h"
#include "magma/kdf_tree.h"

#define KRT_MODULE "krt_magma"
// Every message names the module, the calling task as %pK (printed hashed or hidden according to
// the kernel's pointer policy) and the calling function.
#define krt_log(level, fmt, ...) \
	printk(level "%s [task=%pK] %s: " fmt "\n", KRT_MODULE, current, __func__, ##__VA_ARGS__)

#ifdef KRT_FAULT_INJECTION
MODULE_PARM_DESC(fault_inject, "test builds: fail the next N hash finals");
#endif

/* Both algorithms keep the key as the eight big-endian words K1..K8. */
struct crypto_magma_ctx {
	// Filled by magma_key_words from the 32 key bytes, and wiped when the transform or MAC tfm is
	// freed.
	u32 key[8];
};

/* ---- "krt_magma" ---- */

static int crypto_magma_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len)
{
	struct crypto_magma_ctx *ctx = crypto_tfm_ctx(tfm);

	// Only exactly 32 bytes are accepted. A wrong length also wipes any earlier key words, so a
	// previous key does not linger in the transform.
	if (key_len != MAGMA_KEY_SIZE) {
		memzero_explicit(ctx, sizeof(*ctx));
		return -EINVAL;
	}
	magma_key_words(ctx->key, in_key);
	return 0;
}

static void magma_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	// in and out may be the same buffer, as the core block routine allows.
	magma_encrypt_block(((struct crypto_magma_ctx *)crypto_tfm_ctx(tfm))->key, out, in);
}

static void magma_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	magma_decrypt_block(((struct crypto_magma_ctx *)crypto_tfm_ctx(tfm))->key, out, in);
}

static void magma_exit(struct crypto_tfm *tfm)
{
	memzero_explicit(crypto_tfm_ctx(tfm), sizeof(struct crypto_magma_ctx));
}

// Registered as a single-block cipher with an 8-byte block; setting the minimum and maximum key
// sizes equal fixes the key size at 32.
static struct crypto_alg magma_alg = {
	.cra_name = "krt_magma",
	.cra_driver_name = "krt_magma",
	.cra_priority = 100,
	.cra_flags = CRYPTO_ALG_TYPE_CIPHER,
	.cra_blocksize = MAGMA_BLOCK_SIZE,
	.cra_ctxsize = sizeof(struct crypto_magma_ctx),
	.cra_alignmask = 0,
	.cra_module = THIS_MODULE,
	.cra_exit = magma_exit,
	.cra_u = {
		.cipher = {
			.cia_min_keysize = MAGMA_KEY_SIZE,
			.cia_max_keysize = MAGMA_KEY_SIZE,
			.cia_setkey = crypto_magma_set_key,
			.cia_encrypt = magma_encrypt,
			.cia_decrypt = magma_decrypt,
		},
	},
};

/* ---- "krt_mac" ---- */

static int crypto_mac_setkey(struct crypto_shash *parent, const u8 *key, unsigned int len)
{
	struct crypto_magma_ctx *ctx = crypto_shash_ctx(parent);

	// The length is checked before the pointer, so a NULL key with a wrong length returns -EINVAL
	// without logging.
	if (len != MAGMA_KEY_SIZE)
		return -EINVAL;
	if (!key) {
		krt_log(KERN_ERR, "Error while init context");
		return -EINVAL;
	}
	magma_key_words(ctx->key, key);
	return 0;
}

static int mac_base_init(struct shash_desc *desc)
{
	// mac_reset clears the descriptor and arms s = 4. The key is not copied here: it is taken at
	// each update and, for an empty message, at final.
	mac_reset(shash_desc_ctx(desc));
	return 0;
}

static void mac_take_key(struct shash_desc *desc)
{
	MacCtx *mac = shash_desc_ctx(desc);
	const struct crypto_magma_ctx *ctx = crypto_shash_ctx(desc->tfm);

	// Copies the tfm's current key words into the descriptor's MacCtx, where mac_update and
	// my_imit_finale read them.
	memcpy(mac->key, ctx->key, sizeof(mac->key));
}

static int crypto_mac_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	/* the key in force at each update counts */
	mac_take_key(desc);
	// Any MAGMA_RESULT other than SUCCESS becomes -EINVAL.
	return mac_update(shash_desc_ctx(desc), data, len) == SUCCESS ? 0 : -EINVAL;
}

static int crypto_mac_final(struct shash_desc *desc, u8 *out)
{
	MacCtx *mac = shash_desc_ctx(desc);
	// Requesting 4 bytes matches the s set by mac_reset, so my_imit_finale does not report
	// WRONG_LENGTH.
	size_t outlen = MAGMA_MAC_SIZE;
	int err = 0;

	// With a NULL out, the state is only wiped.
	if (out) {
		/* an empty message still gets its MAC, under the current key */
		if (!mac->m)
			mac_take_key(desc);
		if (my_imit_finale(mac, out, &outlen) != SUCCESS)
			err = -EINVAL;
	}
	// The whole descriptor is wiped even on failure, so another MAC needs a fresh init.
	memzero_explicit(mac, sizeof(*mac));
	return err;
}

static void crypto_mac_exit_tfm(struct crypto_shash *tfm)
{
	memzero_explicit(crypto_shash_ctx(tfm), sizeof(struct crypto_magma_ctx));
}

// descsize gives each request its own MacCtx with no allocation per MAC; the tfm context holds
// only the key words.
static struct shash_alg mac_alg = {
	.digestsize = MAGMA_MAC_SIZE,
	.exit_tfm = crypto_mac_exit_tfm,
	.init = mac_base_init,
	.update = crypto_mac_update,
	.final = crypto_mac_final,
	.setkey = crypto_mac_setkey,
	.descsize = sizeof(MacCtx),
	.base = {
		.cra_name = "krt_mac",
		.cra_driver_name = "krt_mac",
		.cra_priority = 0,
		.cra_blocksize = MAGMA_BLOCK_SIZE,
		.cra_ctxsize = sizeof(struct crypto_magma_ctx),
		.cra_alignmask = 0,
		.cra_module = THIS_MODULE,
	},
};

/* ---- the HMAC's hash: "krt_stribog256", allocated once ---- */

static DEFINE_MUTEX(stribog_lock);
// Published with a release store and read with an acquire load in sector_hash, so a reader that
// sees the pointer also sees a fully set-up transform. It is freed only at module exit.
static struct crypto_shash *stribog_tfm;

/* The hash transform, allocated at first use so that the module loads
 * without krt_stribog; NULL when it cannot be had (tried again next time). */
static struct crypto_shash *sector_hash(void)
{
	// Once the transform exists, this path takes no lock.
	struct crypto_shash *tfm = smp_load_acquire(&stribog_tfm);
	const char *name;

	if (tfm)
		return tfm;
	mutex_lock(&stribog_lock);
	// Read again under the mutex, because another caller may have stored it between the unlocked
	// read and taking the lock.
	tfm = stribog_tfm;
	if (!tfm && get_hash_name_by_alg_id(1 /* Magma */, &name) == 0) {
		tfm = crypto_alloc_shash(name, 0, 0);
		if (IS_ERR(tfm)) {
			krt_log(KERN_ERR, "Unable to allocate hash %s: %ld", name, PTR_ERR(tfm));
			tfm = NULL;
		} else if (crypto_shash_digestsize(tfm) != 32 ||
			   crypto_shash_blocksize(tfm) != 64) {
			krt_log(KERN_ERR, "Hash %s has unexpected sizes", name);
			crypto_free_shash(tfm);
			tfm = NULL;
		} else {
			smp_store_release(&stribog_tfm, tfm);
		}
	}
	mutex_unlock(&stribog_lock);
	return tfm;
}

// h is the stack shash descriptor handed to hmacBind. These three callbacks wrap the shash calls
// and log any failure.
static int kh_init(void *h)
{
	int err = crypto_shash_init(h);

	if (err)
		krt_log(KERN_ERR, "Error while crypto_shash_init(..): %d.", err);
	return err;
}

static int kh_update(void *h, const uint8_t *data, size_t len)
{
	int err = crypto_shash_update(h, data, len);

	if (err)
		krt_log(KERN_ERR, "Error while crypto_shash_update(..): %d.", err);
	return err;
}

static int kh_final(void *h, uint8_t *digest)
{
	// When fault_take() is true, the hash is not finalised and -EIO is returned, which drives the
	// failure path.
	int err = fault_take() ? -EIO : crypto_shash_final(h, digest);

	if (err)
		krt_log(KERN_ERR, "Error while crypto_shash_final(..): %d.", err);
	return err;
}

static const struct krt_hash_ops kernel_stribog256_ops = {
	.digest_size = 32,
	.block_size = 64,
	.init = kh_init,
	.update = kh_update,
	.final = kh_final,
};

// Derives the 32-byte key for sector i from base_key through krt_magma_sector_key over an HMAC on
// the shared hash transform. Returns 0 or a negative error.
int zmhx_data_divers_key(const u8 *base_key, u64 i, u8 *divers_key)
{
	struct crypto_shash *tfm = sector_hash();
	HmacContext hmac;
	int err;

	if (!tfm) {
		// Without the hash, the output is zeroed, so callers never receive leftover key bytes
		// alongside -ENOENT.
		memzero_explicit(divers_key, MAGMA_KEY_SIZE);
		return -ENOENT;
	}
	{
		// Each call uses its own stack descriptor, so concurrent derivations on the shared tfm
		// keep separate states.
		SHASH_DESC_ON_STACK(desc, tfm);

		desc->tfm = tfm;
		hmacBind(&hmac, &kernel_stribog256_ops, desc);
		err = krt_magma_sector_key(&hmac, base_key, i, divers_key);
		// The descriptor and the HMAC state are wiped whatever err is.
		shash_desc_zero(desc);
	}
	memzero_explicit(&hmac, sizeof(hmac));
	return err;
}
EXPORT_SYMBOL(zmhx_data_divers_key);

void CAPI_DoCBCFunc_MAG(u8 *iv, unsigned long sector, u8 *key, struct crypto_skcipher *tfm)
{
	u8 k[MAGMA_KEY_SIZE];

	// If derivation or setkey fails, NEED_KEY makes the skcipher refuse requests until a key is
	// set, rather than run under the previous sector's key.
	if (zmhx_data_divers_key(key, sector, k) || crypto_skcipher_setkey(tfm, k, sizeof(k)))
		crypto_skcipher_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
	memzero_explicit(k, sizeof(k));
}
EXPORT_SYMBOL(CAPI_DoCBCFunc_MAG);

// MACs exactly 512 bytes of buffer under sector i's derived key, using ctx as scratch. Returns the
// four MAC bytes read as a host-order u32, or 0 on any failure.
u32 my_zmhx_data_mac(const u8 *key, u64 i, const u8 *buffer, PMacCtx ctx)
{
	u8 k[MAGMA_KEY_SIZE], mac[MAGMA_MAC_SIZE];
	size_t outlen = sizeof(mac);
	u32 v = 0;

	if (!ctx) {
		krt_log(KERN_ERR, "Error while init context");
		return 0;
	}
	// Reset first, so m is 0 and s is 4 whatever ctx held before.
	mac_reset(ctx);
	if (zmhx_data_divers_key(key, i, k)) {
		krt_log(KERN_ERR, "Error while deriving the sector key");
		return 0;
	}
	if (my_init_ctx_MAC(ctx, k) == SUCCESS && mac_update(ctx, buffer, 512) == SUCCESS &&
	    my_imit_finale(ctx, mac, &outlen) == SUCCESS)
		memcpy(&v, mac, sizeof(v));
	// Reset again, so no subkeys or pending block remain in the caller's ctx.
	mac_reset(ctx);
	memzero_explicit(k, sizeof(k));
	memzero_explicit(mac, sizeof(mac));
	return v;
}
EXPORT_SYMBOL(my_zmhx_data_mac);

MAGMA_RESULT mac_destroy_ctx(PMacCtx *ppCtx)
{
	if (!ppCtx || !*ppCtx)
		return WRONG_CONTEXT;
	// kfree_sensitive zeroes the memory before freeing it. Clearing *ppCtx makes a second call
	// return WRONG_CONTEXT.
	kfree_sensitive(*ppCtx);
	*ppCtx = NULL;
	return SUCCESS;
}
EXPORT_SYMBOL(mac_destroy_ctx);

static int __init magma_init(void)
{
	int err = crypto_register_alg(&magma_alg);

	krt_log(KERN_INFO, "crypto_register_alg(&magma_alg): %d", err);
	// The MAC is registered only after the cipher, and the cipher is removed if the MAC fails, so
	// the module loads with both algorithms or neither.
	if (!err) {
		err = crypto_register_shash(&mac_alg);
		krt_log(KERN_INFO, "crypto_register_shash(mac_alg): %d", err);
		if (err)
			crypto_unregister_alg(&magma_alg);
	}
	krt_log(KERN_INFO, "magma_init: %d", err);
	return err;
}

static void __exit magma_fini(void)
{
	krt_log(KERN_INFO, "magma_fini");
	// Unregistration runs in the reverse order of registration.
	crypto_unregister_shash(&mac_alg);
	crypto_unregister_alg(&magma_alg);
	// The hash transform exists only if sector_hash ever succeeded.
	if (stribog_tfm)
		crypto_free_shash(stribog_tfm);
}

module_init(magma_init);
module_exit(magma_fini);

MODULE_LICENSE("Dual BSD/GPL");
MODULE_DESCRIPTION("Magma (GOST 28147-89) Cipher Algorithm");
MODULE_ALIAS_CRYPTO("krt_magma");
