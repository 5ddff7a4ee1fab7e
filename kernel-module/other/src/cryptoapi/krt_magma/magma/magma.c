// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
#include "magma.h"

static KRT_INLINE uint32_t g(uint32_t a, uint32_t k)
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

/*
 * Eight rounds with K1..K8 (up) or K8..K1 (down).  Each round XORs g of one
 * half into the other in place, so the halves trade roles every round
 * instead of being swapped; after the 32 rounds, an even number, the high
 * half of the result lies in a0 and the low half in a1, which is the
 * standard's last round that leaves the halves in place.
 */
#define MAGMA_UP(k)                  \
	do {                         \
		a1 ^= g(a0, (k)[0]); \
		a0 ^= g(a1, (k)[1]); \
		a1 ^= g(a0, (k)[2]); \
		a0 ^= g(a1, (k)[3]); \
		a1 ^= g(a0, (k)[4]); \
		a0 ^= g(a1, (k)[5]); \
		a1 ^= g(a0, (k)[6]); \
		a0 ^= g(a1, (k)[7]); \
	} while (0)
#define MAGMA_DOWN(k)                \
	do {                         \
		a1 ^= g(a0, (k)[7]); \
		a0 ^= g(a1, (k)[6]); \
		a1 ^= g(a0, (k)[5]); \
		a0 ^= g(a1, (k)[4]); \
		a1 ^= g(a0, (k)[3]); \
		a0 ^= g(a1, (k)[2]); \
		a1 ^= g(a0, (k)[1]); \
		a0 ^= g(a1, (k)[0]); \
	} while (0)

/* One block as its high (bytes 0-3) and low (bytes 4-7) halves. */
static KRT_INLINE void encrypt_halves(const uint32_t k[8], uint32_t *hi, uint32_t *lo)
{
	uint32_t a1 = *hi, a0 = *lo;

	MAGMA_UP(k);
	MAGMA_UP(k);
	MAGMA_UP(k);
	MAGMA_DOWN(k);
	*hi = a0;
	*lo = a1;
}

static KRT_INLINE void decrypt_halves(const uint32_t k[8], uint32_t *hi, uint32_t *lo)
{
	uint32_t a1 = *hi, a0 = *lo;

	MAGMA_UP(k);
	MAGMA_DOWN(k);
	MAGMA_DOWN(k);
	MAGMA_DOWN(k);
	*hi = a0;
	*lo = a1;
}

#undef MAGMA_UP
#undef MAGMA_DOWN

void magma_encrypt_block(const uint32_t k[8], uint8_t *out, const uint8_t *in)
{
	uint32_t hi = krt_load32_be(in), lo = krt_load32_be(in + 4);

	encrypt_halves(k, &hi, &lo);
	krt_store32_be(out, hi);
	krt_store32_be(out + 4, lo);
}

void magma_decrypt_block(const uint32_t k[8], uint8_t *out, const uint8_t *in)
{
	uint32_t hi = krt_load32_be(in), lo = krt_load32_be(in + 4);

	decrypt_halves(k, &hi, &lo);
	krt_store32_be(out, hi);
	krt_store32_be(out + 4, lo);
}

void magma_cbc_encrypt(const uint32_t k[8], uint8_t *iv, uint8_t *dst, const uint8_t *src,
		       size_t len)
{
	uint32_t hi = krt_load32_be(iv), lo = krt_load32_be(iv + 4);

	for (; len >= MAGMA_BLOCK_SIZE; len -= MAGMA_BLOCK_SIZE) {
		hi ^= krt_load32_be(src);
		lo ^= krt_load32_be(src + 4);
		encrypt_halves(k, &hi, &lo);
		krt_store32_be(dst, hi);
		krt_store32_be(dst + 4, lo);
		src += MAGMA_BLOCK_SIZE;
		dst += MAGMA_BLOCK_SIZE;
	}
	krt_store32_be(iv, hi);
	krt_store32_be(iv + 4, lo);
}

/* One round of four independent blocks, their halves named a0..a3, b0..b3. */
#define MAGMA_LANES(a, b, key)        \
	do {                          \
		a##0 ^= g(b##0, key); \
		a##1 ^= g(b##1, key); \
		a##2 ^= g(b##2, key); \
		a##3 ^= g(b##3, key); \
	} while (0)

/*
 * Each plaintext block needs only its own ciphertext block and the one
 * before, so four blocks go through the rounds side by side and the
 * processor overlaps their table loads.  The key order of the 32 rounds is
 * laid out once per call.
 */
void magma_cbc_decrypt(const uint32_t k[8], uint8_t *iv, uint8_t *dst, const uint8_t *src,
		       size_t len)
{
	uint32_t ks[32], c[8], ph = krt_load32_be(iv), pl = krt_load32_be(iv + 4);
	int r;

	for (r = 0; r < 8; r++) {
		ks[r] = k[r];
		ks[8 + r] = k[7 - r];
		ks[16 + r] = k[7 - r];
		ks[24 + r] = k[7 - r];
	}
	for (; len >= 4 * MAGMA_BLOCK_SIZE; len -= 4 * MAGMA_BLOCK_SIZE) {
		uint32_t h0, h1, h2, h3, l0, l1, l2, l3;

		/* all of src is read before dst, which may be src, is written */
		for (r = 0; r < 8; r++)
			c[r] = krt_load32_be(src + 4 * r);
		h0 = c[0];
		l0 = c[1];
		h1 = c[2];
		l1 = c[3];
		h2 = c[4];
		l2 = c[5];
		h3 = c[6];
		l3 = c[7];
		for (r = 0; r < 32; r += 2) {
			MAGMA_LANES(h, l, ks[r]);
			MAGMA_LANES(l, h, ks[r + 1]);
		}
		/* the halves come out swapped, as in decrypt_halves */
		krt_store32_be(dst, l0 ^ ph);
		krt_store32_be(dst + 4, h0 ^ pl);
		krt_store32_be(dst + 8, l1 ^ c[0]);
		krt_store32_be(dst + 12, h1 ^ c[1]);
		krt_store32_be(dst + 16, l2 ^ c[2]);
		krt_store32_be(dst + 20, h2 ^ c[3]);
		krt_store32_be(dst + 24, l3 ^ c[4]);
		krt_store32_be(dst + 28, h3 ^ c[5]);
		ph = c[6];
		pl = c[7];
		src += 4 * MAGMA_BLOCK_SIZE;
		dst += 4 * MAGMA_BLOCK_SIZE;
	}
	for (; len >= MAGMA_BLOCK_SIZE; len -= MAGMA_BLOCK_SIZE) {
		uint32_t hi = krt_load32_be(src), lo = krt_load32_be(src + 4), ch = hi, cl = lo;

		decrypt_halves(k, &hi, &lo);
		krt_store32_be(dst, hi ^ ph);
		krt_store32_be(dst + 4, lo ^ pl);
		ph = ch;
		pl = cl;
		src += MAGMA_BLOCK_SIZE;
		dst += MAGMA_BLOCK_SIZE;
	}
	krt_store32_be(iv, ph);
	krt_store32_be(iv + 4, pl);
	krt_wipe(ks, sizeof(ks));
}

#undef MAGMA_LANES

/* The MAC's running values as pairs, low half first. */
static void encrypt_pair(const uint32_t k[8], uint32_t v[2])
{
	encrypt_halves(k, &v[1], &v[0]);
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
