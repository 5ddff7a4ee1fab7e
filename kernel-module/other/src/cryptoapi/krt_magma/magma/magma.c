// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
#include "magma.h"

static inline uint32_t g(uint32_t a, uint32_t k)
{
	uint32_t x = a + k;

	return SBoxMagma[0][x & 0xff] ^ SBoxMagma[1][(x >> 8) & 0xff] ^
	       SBoxMagma[2][(x >> 16) & 0xff] ^ SBoxMagma[3][x >> 24];
}

void magma_key_words(uint32_t k[8], const uint8_t key[MAGMA_KEY_SIZE])
{
	int i;

	for (i = 0; i < 8; i++)
		k[i] = krt_load32_be(key + 4 * i);
}

/* 32 rounds; the key order K1..K8 three times then K8..K1 encrypts, its
 * reverse decrypts.  The last round keeps the halves in place. */
static void crypt_block(const uint32_t k[8], uint8_t *out, const uint8_t *in, int decrypt)
{
	uint32_t a1 = krt_load32_be(in), a0 = krt_load32_be(in + 4), t;
	int r;

	for (r = 0; r < 31; r++) {
		int forward = decrypt ? r < 8 : r < 24;
		uint32_t key = forward ? k[r & 7] : k[7 - (r & 7)];

		t = a0;
		a0 = g(a0, key) ^ a1;
		a1 = t;
	}
	a1 ^= g(a0, k[0]);
	krt_store32_be(out, a1);
	krt_store32_be(out + 4, a0);
}

void magma_encrypt_block(const uint32_t k[8], uint8_t *out, const uint8_t *in)
{
	crypt_block(k, out, in, 0);
}

void magma_decrypt_block(const uint32_t k[8], uint8_t *out, const uint8_t *in)
{
	crypt_block(k, out, in, 1);
}

static void encrypt_pair(const uint32_t k[8], uint32_t v[2])
{
	uint8_t b[8];

	krt_store32_be(b, v[1]);
	krt_store32_be(b + 4, v[0]);
	magma_encrypt_block(k, b, b);
	v[1] = krt_load32_be(b);
	v[0] = krt_load32_be(b + 4);
	krt_wipe(b, sizeof(b));
}

/* out = in << 1, XOR 0x1B when the top bit falls out. */
static void shift_subkey(uint32_t out[2], const uint32_t in[2])
{
	uint32_t top = in[1] >> 31;

	out[1] = in[1] << 1 | in[0] >> 31;
	out[0] = in[0] << 1 ^ (top ? 0x1B : 0);
}

void mac_reset(MacCtx *ctx)
{
	krt_wipe(ctx, sizeof(*ctx));
	ctx->s = MAGMA_MAC_SIZE;
	ctx->padding_type = MAGMA_PADDING_PROC3;
}

MAGMA_RESULT my_init_ctx_MAC(MacCtx *ctx, const uint8_t *key)
{
	if (!ctx)
		return WRONG_CONTEXT;
	if (!key)
		return WRONG_KEY;
	magma_key_words(ctx->key, key);
	return SUCCESS;
}

MAGMA_RESULT init_imitctx_MAC(MacCtx *ctx)
{
	MagmaImitCtx *r;

	if (!ctx)
		return WRONG_CONTEXT;
	r = &ctx->Reg;
	krt_wipe(r, sizeof(*r));
	encrypt_pair(ctx->key, r->R);
	shift_subkey(r->K1, r->R);
	shift_subkey(r->K2, r->K1);
	ctx->m = sizeof(*r);
	return SUCCESS;
}

static void process_block(MacCtx *ctx, const uint8_t *block)
{
	ctx->Reg.C[1] ^= krt_load32_be(block);
	ctx->Reg.C[0] ^= krt_load32_be(block + 4);
	encrypt_pair(ctx->key, ctx->Reg.C);
}

MAGMA_RESULT mac_update(MacCtx *ctx, const uint8_t *In, size_t Inlen)
{
	if (!ctx)
		return WRONG_CONTEXT;
	if (!Inlen)
		return SUCCESS;
	if (!ctx->m)
		init_imitctx_MAC(ctx);
	/* The last block stays pending until a further byte shows it is not
	 * the last, since only the final knows which subkey it takes. */
	while (Inlen) {
		size_t n;

		if (ctx->lastBlockSize == MAGMA_BLOCK_SIZE) {
			process_block(ctx, ctx->lastBlock);
			ctx->lastBlockSize = 0;
		}
		n = MAGMA_BLOCK_SIZE - ctx->lastBlockSize;
		if (n > Inlen)
			n = Inlen;
		memcpy(ctx->lastBlock + ctx->lastBlockSize, In, n);
		ctx->lastBlockSize += n;
		In += n;
		Inlen -= n;
	}
	return SUCCESS;
}

MAGMA_RESULT my_imit_finale(MacCtx *ctx, uint8_t *out, size_t *outlen)
{
	uint8_t block[MAGMA_BLOCK_SIZE];
	const uint32_t *sub;
	size_t i;

	if (!ctx)
		return WRONG_CONTEXT;
	if (!out || !outlen)
		return WRONG_LENGTH;
	if (ctx->s == 0 || ctx->s > MAGMA_BLOCK_SIZE)
		return WRONG_S;
	if (*outlen < ctx->s) {
		*outlen = ctx->s;
		return WRONG_LENGTH;
	}
	if (!ctx->m)
		init_imitctx_MAC(ctx);
	memset(block, 0, sizeof(block));
	memcpy(block, ctx->lastBlock, ctx->lastBlockSize);
	if (ctx->lastBlockSize == MAGMA_BLOCK_SIZE) {
		sub = ctx->Reg.K1;
	} else {
		block[ctx->lastBlockSize] = 0x80;
		sub = ctx->Reg.K2;
	}
	ctx->Reg.C[1] ^= krt_load32_be(block) ^ sub[1];
	ctx->Reg.C[0] ^= krt_load32_be(block + 4) ^ sub[0];
	encrypt_pair(ctx->key, ctx->Reg.C);
	krt_store32_be(block, ctx->Reg.C[1]);
	krt_store32_be(block + 4, ctx->Reg.C[0]);
	for (i = 0; i < ctx->s; i++)
		out[i] = block[i];
	*outlen = ctx->s;
	krt_wipe(block, sizeof(block));
	krt_wipe(ctx->key, sizeof(ctx->key));
	krt_wipe(&ctx->Reg, sizeof(ctx->Reg));
	krt_wipe(ctx->lastBlock, sizeof(ctx->lastBlock));
	ctx->lastBlockSize = 0;
	ctx->m = 0;
	ctx->s = 0;
	return SUCCESS;
}
