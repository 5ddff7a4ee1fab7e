// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
#include "kdf_tree.h"

int hmacBind(HmacContext *ctx, const struct krt_hash_ops *ops, void *hash)
{
	if (!ctx || !ops || ops->block_size > KRT_HMAC_MAX_BLOCK ||
	    ops->digest_size > KRT_HMAC_MAX_DIGEST || ops->digest_size > ops->block_size)
		return -EINVAL;
	krt_wipe(ctx->k, sizeof(ctx->k));
	ctx->ops = ops;
	ctx->hash = hash;
	return 0;
}

int hmacInit(HmacContext *ctx, const uint8_t *K, size_t len)
{
	const struct krt_hash_ops *ops;
	size_t i;
	int err;

	if (!ctx || !ctx->ops || (!K && len))
		return -EINVAL;
	ops = ctx->ops;
	krt_wipe(ctx->k, sizeof(ctx->k));
	// Keys longer than a block are hashed down first; the digest fits in k because hmacBind
	// allowed no digest larger than the block, and the bytes after it stay zero from the wipe
	// above.
	if (len > ops->block_size) {
		err = ops->init(ctx->hash);
		if (!err)
			err = ops->update(ctx->hash, K, len);
		if (!err)
			err = ops->final(ctx->hash, ctx->k);
		if (err) {
			krt_wipe(ctx->k, sizeof(ctx->k));
			return err;
		}
	} else if (len) {
		memcpy(ctx->k, K, len);
	}
	// The XOR runs over the whole block, zero padding included, so k holds the key XOR ipad until
	// hmacFinal.
	for (i = 0; i < ops->block_size; i++)
		ctx->k[i] ^= 0x36;
	err = ops->init(ctx->hash);
	if (!err)
		err = ops->update(ctx->hash, ctx->k, ops->block_size);
	if (err)
		krt_wipe(ctx->k, sizeof(ctx->k));
	return err;
}

int hmacUpdate(HmacContext *ctx, const uint8_t *data, size_t len)
{
	if (!ctx || !ctx->ops)
		return -EINVAL;
	return len ? ctx->ops->update(ctx->hash, data, len) : 0;
}

int hmacFinal(HmacContext *ctx, uint8_t *hmac)
{
	const struct krt_hash_ops *ops;
	uint8_t inner[KRT_HMAC_MAX_DIGEST];
	size_t i;
	int err;

	if (!ctx || !ctx->ops || !hmac)
		return -EINVAL;
	ops = ctx->ops;
	err = ops->final(ctx->hash, inner);
	if (!err) {
		// XOR with 0x36 ^ 0x5C turns K ^ 0x36 into K ^ 0x5C, the outer pad, in place without
		// keeping the bare key.
		for (i = 0; i < ops->block_size; i++)
			ctx->k[i] ^= 0x36 ^ 0x5C;
		err = ops->init(ctx->hash);
	}
	if (!err)
		err = ops->update(ctx->hash, ctx->k, ops->block_size);
	if (!err)
		err = ops->update(ctx->hash, inner, ops->digest_size);
	if (!err)
		err = ops->final(ctx->hash, hmac);
	krt_wipe(inner, sizeof(inner));
	// The padded key is gone after every final, so each HMAC needs a fresh hmacInit;
	// krt_kdf_tree_256 re-keys for every output block.
	krt_wipe(ctx->k, sizeof(ctx->k));
	if (err) {
		krt_wipe(hmac, ops->digest_size);
		return err;
	}
	// Returns the digest length, which callers compare with the size they expect.
	return (int)ops->digest_size;
}

int krt_kdf_tree_256(HmacContext *hmac, const uint8_t *key, const uint8_t *Label, size_t labelSize,
		     const uint8_t *Seed, size_t seedLen, unsigned R, size_t L, uint8_t *outBuf)
{
	static const uint8_t zero;
	uint8_t block[32], counter[4], length[sizeof(uint64_t) + 1];
	size_t lenBytes = 0, done = 0;
	uint64_t bits;
	uint32_t i;
	int rc = 1;

	if (!hmac || !hmac->ops || !key || !Label || !Seed || !outBuf)
		return -1;
	if (R < 1 || R > 4)
		return -2;
	// The R-byte counter numbers at most 2^(8R) - 1 blocks of 32 bytes; R = 1 allows 255 * 32 =
	// 8160 bytes.
	if ((uint64_t)L > ((1ULL << (8 * R)) - 1) * 32)
		return -2;
	if (hmac->ops->digest_size != sizeof(block))
		return -1;

	/* L in bits, big-endian, in the fewest bytes that hold it */
	bits = (uint64_t)L * 8;
	// For L = 32, bits = 256 = 0x100, so the last two bytes of length become 01 00 and lenBytes is
	// 2; the do-while writes at least one byte.
	do {
		length[sizeof(length) - 1 - lenBytes++] = (uint8_t)bits;
		bits >>= 8;
	} while (bits);

	for (i = 1; done < L; i++) {
		size_t n = L - done < 32 ? L - done : 32;
		unsigned b;

		// Big-endian counter in R bytes: i = 1 with R = 1 gives the single byte 01.
		for (b = 0; b < R; b++)
			counter[b] = (uint8_t)(i >> (8 * (R - 1 - b)));
		if (hmacInit(hmac, key, 32) || hmacUpdate(hmac, counter, R) ||
		    hmacUpdate(hmac, Label, labelSize) || hmacUpdate(hmac, &zero, 1) ||
		    hmacUpdate(hmac, Seed, seedLen) ||
		    hmacUpdate(hmac, length + sizeof(length) - lenBytes, lenBytes) ||
		    hmacFinal(hmac, block) != 32) {
			// The failure may come before hmacFinal, which would otherwise have wiped k.
			krt_wipe(hmac->k, sizeof(hmac->k));
			krt_wipe(outBuf, L);
			rc = -1;
			break;
		}
		memcpy(outBuf + done, block, n);
		done += n;
	}
	krt_wipe(block, sizeof(block));
	return rc;
}

int krt_magma_sector_key(HmacContext *hmac, const uint8_t *base_key, uint64_t sector, uint8_t *out)
{
	uint8_t seed[8];

	krt_store64(seed, sector);
	// Any result other than 1 (-1 or -2) counts as failure.
	if (krt_kdf_tree_256(hmac, base_key, (const uint8_t *)KRT_MAGMA_SECTOR_LABEL,
			     KRT_MAGMA_SECTOR_LABEL_SIZE, seed, sizeof(seed), 1, 32, out) != 1) {
		krt_wipe(out, 32);
		return -EIO;
	}
	return 0;
}
