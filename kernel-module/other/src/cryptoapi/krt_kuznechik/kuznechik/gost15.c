// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
#include "gost15.h"

typedef const uint64_t (*ls_table)[256];

/*
 * out = L(S(x)) (or L^-1(S^-1(x)) with the inverse tables) as the XOR of one
 * left and one right table entry per byte position.  Bytes are taken two at
 * a time from the bottom of each word (see krt_opaque); the entries go to
 * one accumulator per word and half, so that no chain of XORs is longer than
 * four plus one.
 */
static KRT_INLINE void ls_step(ls_table tl, ls_table tr, uint64_t x0, uint64_t x1, uint64_t *o0,
			       uint64_t *o1)
{
	uint64_t l0 = 0, l1 = 0, r0 = 0, r1 = 0;
	int p;

	for (p = 0; p < 8; p += 2) {
		unsigned int a = x0 & 0xff, b = (x0 >> 8) & 0xff;
		unsigned int c = x1 & 0xff, d = (x1 >> 8) & 0xff;

		l0 ^= tl[p][a] ^ tl[p + 1][b];
		r0 ^= tr[p][a] ^ tr[p + 1][b];
		l1 ^= tl[8 + p][c] ^ tl[9 + p][d];
		r1 ^= tr[8 + p][c] ^ tr[9 + p][d];
		x0 >>= 16;
		x1 >>= 16;
		krt_opaque(x0);
		krt_opaque(x1);
	}
	*o0 = l0 ^ l1;
	*o1 = r0 ^ r1;
}

/*
 * L^-1(x) = L^-1(S^-1(S(x))): the inverse tables indexed by S of each byte,
 * without putting S(x) together first.
 */
static KRT_INLINE void inverse_l(uint64_t x0, uint64_t x1, uint64_t *o0, uint64_t *o1)
{
	ls_table tl = precomputedInversedLSTableLeft, tr = precomputedInversedLSTableRight;
	uint64_t l0 = 0, l1 = 0, r0 = 0, r1 = 0;
	int p;

	for (p = 0; p < 8; p += 2) {
		unsigned int a = Pi[x0 & 0xff], b = Pi[(x0 >> 8) & 0xff];
		unsigned int c = Pi[x1 & 0xff], d = Pi[(x1 >> 8) & 0xff];

		l0 ^= tl[p][a] ^ tl[p + 1][b];
		r0 ^= tr[p][a] ^ tr[p + 1][b];
		l1 ^= tl[8 + p][c] ^ tl[9 + p][d];
		r1 ^= tr[8 + p][c] ^ tr[9 + p][d];
		x0 >>= 16;
		x1 >>= 16;
		krt_opaque(x0);
		krt_opaque(x1);
	}
	*o0 = l0 ^ l1;
	*o1 = r0 ^ r1;
}

/* Substitutes every byte through box, in registers. */
static KRT_INLINE void sub_bytes(const uint8_t *box, uint64_t *x0, uint64_t *x1)
{
	uint64_t a = *x0, b = *x1, y0 = 0, y1 = 0;
	int s;

	for (s = 0; s < 64; s += 16) {
		y0 |= (uint64_t)box[a & 0xff] << s | (uint64_t)box[(a >> 8) & 0xff] << (s + 8);
		y1 |= (uint64_t)box[b & 0xff] << s | (uint64_t)box[(b >> 8) & 0xff] << (s + 8);
		a >>= 16;
		b >>= 16;
		krt_opaque(a);
		krt_opaque(b);
	}
	*x0 = y0;
	*x1 = y1;
}

void OptGost15ScheduleEncRoundKeys(const uint8_t *key, uint64_t rk[Gost15_RoundsNum][2],
				   uint8_t *workspace)
{
	uint64_t *a = (uint64_t *)(void *)workspace; /* a1 in a[0..1], a0 in a[2..3] */
	int j, s;

	rk[0][0] = krt_load64(key);
	rk[0][1] = krt_load64(key + 8);
	rk[1][0] = krt_load64(key + 16);
	rk[1][1] = krt_load64(key + 24);
	for (j = 0; j < 4; j++) {
		a[0] = rk[2 * j][0];
		a[1] = rk[2 * j][1];
		a[2] = rk[2 * j + 1][0];
		a[3] = rk[2 * j + 1][1];
		for (s = 0; s < Gost15_KeySheduleRoundsNum; s++) {
			int c = 8 * j + s;
			uint64_t t0, t1;

			ls_step(precomputedLSTableLeft, precomputedLSTableRight,
				a[0] ^ roundConstantsLeft[c], a[1] ^ roundConstantsRight[c], &t0,
				&t1);
			t0 ^= a[2];
			t1 ^= a[3];
			a[2] = a[0];
			a[3] = a[1];
			a[0] = t0;
			a[1] = t1;
		}
		rk[2 * j + 2][0] = a[0];
		rk[2 * j + 2][1] = a[1];
		rk[2 * j + 3][0] = a[2];
		rk[2 * j + 3][1] = a[3];
	}
	krt_wipe(workspace, OptWorkspaceOfScheduleRoundKeys);
}

void OptGost15ScheduleDecRoundKeys(const uint64_t rk[Gost15_RoundsNum][2],
				   uint64_t dk[Gost15_RoundsNum][2])
{
	int i;

	dk[0][0] = rk[0][0];
	dk[0][1] = rk[0][1];
	dk[9][0] = rk[9][0];
	dk[9][1] = rk[9][1];
	for (i = 1; i < 9; i++)
		inverse_l(rk[i][0], rk[i][1], &dk[i][0], &dk[i][1]);
}

static KRT_INLINE void encrypt_words(const uint64_t rk[Gost15_RoundsNum][2], uint64_t *x0,
				     uint64_t *x1)
{
	uint64_t a = *x0, b = *x1;
	int i;

	for (i = 0; i < 9; i++)
		ls_step(precomputedLSTableLeft, precomputedLSTableRight, a ^ rk[i][0], b ^ rk[i][1],
			&a, &b);
	*x0 = a ^ rk[9][0];
	*x1 = b ^ rk[9][1];
}

/* With T = L^-1(S^-1(.)), the first T after S(block ^ k10) is L^-1 alone. */
static KRT_INLINE void decrypt_words(const uint64_t dk[Gost15_RoundsNum][2], uint64_t *x0,
				     uint64_t *x1)
{
	uint64_t a, b;
	int i;

	inverse_l(*x0 ^ dk[9][0], *x1 ^ dk[9][1], &a, &b);
	for (i = 8; i >= 1; i--) {
		ls_step(precomputedInversedLSTableLeft, precomputedInversedLSTableRight, a, b, &a,
			&b);
		a ^= dk[i][0];
		b ^= dk[i][1];
	}
	sub_bytes(InversedPi, &a, &b);
	*x0 = a ^ dk[0][0];
	*x1 = b ^ dk[0][1];
}

void OptGost15Encrypt(const uint64_t rk[Gost15_RoundsNum][2], uint8_t *block)
{
	uint64_t x0 = krt_load64(block), x1 = krt_load64(block + 8);

	encrypt_words(rk, &x0, &x1);
	krt_store64(block, x0);
	krt_store64(block + 8, x1);
}

void OptGost15Decrypt(const uint64_t dk[Gost15_RoundsNum][2], uint8_t *block)
{
	uint64_t x0 = krt_load64(block), x1 = krt_load64(block + 8);

	decrypt_words(dk, &x0, &x1);
	krt_store64(block, x0);
	krt_store64(block + 8, x1);
}

void Gost15CbcEncrypt(const Gost15Context *cntx, uint8_t *iv, uint8_t *dst, const uint8_t *src,
		      size_t len)
{
	uint64_t c0 = krt_load64(iv), c1 = krt_load64(iv + 8);

	for (; len >= Gost15_BlockSize; len -= Gost15_BlockSize) {
		c0 ^= krt_load64(src);
		c1 ^= krt_load64(src + 8);
		encrypt_words(cntx->RoundKeysEncrypt, &c0, &c1);
		krt_store64(dst, c0);
		krt_store64(dst + 8, c1);
		src += Gost15_BlockSize;
		dst += Gost15_BlockSize;
	}
	krt_store64(iv, c0);
	krt_store64(iv + 8, c1);
}

/*
 * Each plaintext block needs only its own ciphertext block and the one
 * before, so GOST15_CBC_LANES blocks go through the rounds side by side: the
 * processor works on one block's table loads while another's wait.
 */
#define GOST15_CBC_LANES 4

void Gost15CbcDecrypt(const Gost15Context *cntx, uint8_t *iv, uint8_t *dst, const uint8_t *src,
		      size_t len)
{
	const size_t stride = GOST15_CBC_LANES * Gost15_BlockSize;
	const uint64_t(*dk)[2] = cntx->RoundKeysDecrypt;
	uint64_t p0 = krt_load64(iv), p1 = krt_load64(iv + 8);
	uint64_t c[GOST15_CBC_LANES][2], x[GOST15_CBC_LANES][2];
	int i, n;

	for (; len >= stride; len -= stride, src += stride, dst += stride) {
		/* all of src is read before dst, which may be src, is written */
		for (n = 0; n < GOST15_CBC_LANES; n++) {
			c[n][0] = krt_load64(src + 16 * n);
			c[n][1] = krt_load64(src + 16 * n + 8);
			inverse_l(c[n][0] ^ dk[9][0], c[n][1] ^ dk[9][1], &x[n][0], &x[n][1]);
		}
		for (i = 8; i >= 1; i--) {
			for (n = 0; n < GOST15_CBC_LANES; n++) {
				ls_step(precomputedInversedLSTableLeft,
					precomputedInversedLSTableRight, x[n][0], x[n][1], &x[n][0],
					&x[n][1]);
				x[n][0] ^= dk[i][0];
				x[n][1] ^= dk[i][1];
			}
		}
		for (n = 0; n < GOST15_CBC_LANES; n++) {
			sub_bytes(InversedPi, &x[n][0], &x[n][1]);
			krt_store64(dst + 16 * n, x[n][0] ^ dk[0][0] ^ p0);
			krt_store64(dst + 16 * n + 8, x[n][1] ^ dk[0][1] ^ p1);
			p0 = c[n][0];
			p1 = c[n][1];
		}
	}
	for (; len >= Gost15_BlockSize; len -= Gost15_BlockSize) {
		uint64_t a = krt_load64(src), b = krt_load64(src + 8), y0 = a, y1 = b;

		decrypt_words(dk, &y0, &y1);
		krt_store64(dst, y0 ^ p0);
		krt_store64(dst + 8, y1 ^ p1);
		p0 = a;
		p1 = b;
		src += Gost15_BlockSize;
		dst += Gost15_BlockSize;
	}
	krt_store64(iv, p0);
	krt_store64(iv + 8, p1);
	krt_wipe(x, sizeof(x));
}

void Gost15ReleaseCntx(Gost15Context *cntx)
{
	if (cntx)
		krt_wipe(cntx, sizeof(*cntx));
}

void Gost15Release(Gost15Context *cntx)
{
	if (cntx)
		Gost15ReleaseCntx(cntx);
}

int Gost15Clone(const Gost15Context *cntx, Gost15Context *newCntx)
{
	if (!cntx || !newCntx)
		return -EINVAL;
	memcpy(newCntx, cntx, sizeof(*newCntx));
	return 0;
}

void Gost15Encrypt(const Gost15Context *cntx, uint8_t *block)
{
	OptGost15Encrypt(cntx->RoundKeysEncrypt, block);
}

void Gost15Decrypt(const Gost15Context *cntx, uint8_t *block)
{
	OptGost15Decrypt(cntx->RoundKeysDecrypt, block);
}

int Gost15InitCntx(Gost15Context *cntx, const uint8_t *key, size_t keySize)
{
	uint64_t workspace[OptWorkspaceOfScheduleRoundKeys / sizeof(uint64_t)];

	if (!cntx)
		return -EINVAL;
	Gost15ReleaseCntx(cntx);
	if (!key || keySize != Gost15_KeySize)
		return -EINVAL;
	OptGost15ScheduleEncRoundKeys(key, cntx->RoundKeysEncrypt, (uint8_t *)workspace);
	OptGost15ScheduleDecRoundKeys(cntx->RoundKeysEncrypt, cntx->RoundKeysDecrypt);
	cntx->BaseContext.ContextSize = sizeof(Gost15Context);
	cntx->BaseContext.KeySize = Gost15_KeySize;
	cntx->BaseContext.BlockSize = Gost15_BlockSize;
	cntx->BaseContext.Clone = Gost15Clone;
	cntx->BaseContext.Release = Gost15Release;
	cntx->BaseContext.Encrypt = Gost15Encrypt;
	cntx->BaseContext.Decrypt = Gost15Decrypt;
	return 0;
}
