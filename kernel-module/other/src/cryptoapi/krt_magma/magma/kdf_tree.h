/* SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause */
/*
 * RFC 2104 HMAC over any hash, and KDF_TREE_GOSTR3411_2012_256 (R 50.1.113)
 * built on it.  The hash comes as a table of operations so the same code
 * runs over the kernel's "krt_stribog256" in krt_magma and over the built-in
 * Streebog core on the host.  A failing hash operation fails the HMAC and
 * the derivation: the caller never receives a half-made key.
 */
#ifndef KRT_KDF_TREE_H
#define KRT_KDF_TREE_H

#include "../../../common/cryptography/krt_portable.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KRT_HMAC_MAX_BLOCK  64
#define KRT_HMAC_MAX_DIGEST 64

struct krt_hash_ops {
	size_t digest_size;
	size_t block_size;
	/* 0 or a negative error number */
	int (*init)(void *hash);
	int (*update)(void *hash, const uint8_t *data, size_t len);
	int (*final)(void *hash, uint8_t *digest);
};

typedef struct HmacContext {
	const struct krt_hash_ops *ops;
	void *hash;		       /* the hash state the ops work on */
	uint8_t k[KRT_HMAC_MAX_BLOCK]; /* the key padded to the block, XOR 0x36 */
} HmacContext;

/* Binds the context to a hash; -EINVAL if its sizes exceed the buffers. */
int hmacBind(HmacContext *ctx, const struct krt_hash_ops *ops, void *hash);
/* Keys the HMAC and starts the inner hash: 0 or a negative error. */
int hmacInit(HmacContext *ctx, const uint8_t *K, size_t len);
int hmacUpdate(HmacContext *ctx, const uint8_t *data, size_t len);
/* Writes the HMAC and returns its length, or a negative error; the padded key
 * is wiped either way. */
int hmacFinal(HmacContext *ctx, uint8_t *hmac);

/*
 * KDF_TREE_GOSTR3411_2012_256 over the bound HMAC: L bytes into outBuf from
 * the first 32 bytes of key.  1 on success; -1 for a missing argument or a
 * failing HMAC (outBuf is then wiped); -2 for R outside 1..4 or L beyond
 * (2^(8R) - 1) * 32.
 */
int krt_kdf_tree_256(HmacContext *hmac, const uint8_t *key, const uint8_t *Label, size_t labelSize,
		     const uint8_t *Seed, size_t seedLen, unsigned R, size_t L, uint8_t *outBuf);

/*
 * Format constant of the Magma sector keys: the 4-byte KDF label.  Every
 * image and token MAC made by krt_magma depends on it; it never changes.
 */
#define KRT_MAGMA_SECTOR_LABEL	    "KRTM"
#define KRT_MAGMA_SECTOR_LABEL_SIZE 4

/* The sector key of krt_magma: KDF_TREE with the sector label, the sector
 * number as 8 little-endian seed bytes, R = 1, L = 32.  0, or -EIO when the
 * hash failed (out is then wiped). */
int krt_magma_sector_key(HmacContext *hmac, const uint8_t *base_key, uint64_t sector, uint8_t *out);

#ifdef __cplusplus
}
#endif

#endif
