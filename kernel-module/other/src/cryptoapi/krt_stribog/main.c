// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
/*
 * krt_stribog: GOST R 34.11-2012 as the synchronous hashes "krt_stribog256"
 * and "krt_stribog512".  All state lives in the caller's descriptor.
 */
#include <crypto/internal/hash.h>
#include <linux/module.h>

#include "cryptography/sf/stribog.h"

static int stribog256_base_init(struct shash_desc *desc)
{
	init(shash_desc_ctx(desc), b256);
	return 0;
}

static int stribog512_base_init(struct shash_desc *desc)
{
	init(shash_desc_ctx(desc), b512);
	return 0;
}

// len widens from unsigned int to size_t; the core update cannot fail, so 0 is returned.
static int crypto_stribog_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	hashUpdate(shash_desc_ctx(desc), data, len);
	return 0;
}

static int stribog_final(struct shash_desc *desc, u8 *out)
{
	HashContext *ctx = shash_desc_ctx(desc);

	// BO_LITTLE_ENDIAN leaves the core's digest unreversed; the state is then wiped so nothing of
	// the message stays in the descriptor.
	hashFinal(ctx, out, BO_LITTLE_ENDIAN);
	memzero_explicit(ctx, sizeof(*ctx));
	return 0;
}

// Update then final on the same descriptor; the descriptor ends wiped, as after final.
static int crypto_stribog_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	crypto_stribog_update(desc, data, len);
	return stribog_final(desc, out);
}

// Both entries share update, final and finup and differ only in init and digest size. descsize
// places the whole HashContext in each request. cra_ctxsize 0 and no setkey mean there is no
// per-tfm state.
static struct shash_alg stribog_algs[2] = {
	{
		.digestsize = 32,
		.init = stribog256_base_init,
		.update = crypto_stribog_update,
		.final = stribog_final,
		.finup = crypto_stribog_finup,
		.descsize = sizeof(HashContext),
		.base = {
			.cra_name = "krt_stribog256",
			.cra_driver_name = "krt_stribog256",
			.cra_priority = 0,
			.cra_blocksize = 64,
			.cra_ctxsize = 0,
			.cra_alignmask = 0,
			.cra_module = THIS_MODULE,
		},
	},
	{
		.digestsize = 64,
		.init = stribog512_base_init,
		.update = crypto_stribog_update,
		.final = stribog_final,
		.finup = crypto_stribog_finup,
		.descsize = sizeof(HashContext),
		.base = {
			.cra_name = "krt_stribog512",
			.cra_driver_name = "krt_stribog512",
			.cra_priority = 0,
			.cra_blocksize = 64,
			.cra_ctxsize = 0,
			.cra_alignmask = 0,
			.cra_module = THIS_MODULE,
		},
	},
};

static int __init stribog_generic_mod_init(void)
{
	// Registers both hashes together; the kernel helper unregisters those already added if a later
	// one fails.
	int err = crypto_register_shashes(stribog_algs, ARRAY_SIZE(stribog_algs));

	pr_info("krt_stribog: stribog_generic_mod_init: %d\n", err);
	return err;
}

static void __exit stribog_generic_mod_fini(void)
{
	// Removes both hashes registered at init.
	crypto_unregister_shashes(stribog_algs, ARRAY_SIZE(stribog_algs));
	pr_info("krt_stribog: stribog_generic_mod_fini\n");
}

module_init(stribog_generic_mod_init);
module_exit(stribog_generic_mod_fini);

MODULE_LICENSE("Dual BSD/GPL");
MODULE_DESCRIPTION("Stribog (GOST 34.11-2012) 256 and 512 bit Secure Hash Algorithm");
MODULE_ALIAS_CRYPTO("krt_stribog256");
MODULE_ALIAS_CRYPTO("krt_stribog512");
