// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
#include "gost15.h"

/* out = L(S(x)) through the byte-position tables of the given direction. */
static inline void ls_step(const uint64_t tl[16][256], const uint64_t tr[16][256], uint64_t x0,
			   uint64_t x1, uint64_t *o0, uint64_t *o1)
{
	uint64_t l = 0, r = 0;
	int p;

	for (p = 0; p < 8; p++) {
		unsigned v = (x0 >> (8 * p)) & 0xff;

		l ^= tl[p][v];
		r ^= tr[p][v];
	}
	for (p = 0; p < 8; p++) {
		unsigned v = (x1 >> (8 * p)) & 0xff;

		l ^= tl[8 + p][v];
		r ^= tr[8 + p][v];
	}
	*o0 = l;
	*o1 = r;
}

static inline void sub_bytes(const uint8_t *box, uint64_t *x0, uint64_t *x1)
{
	uint8_t b[16];
	int i;

	krt_store64(b, *x0);
	krt_store64(b + 8, *x1);
	for (i = 0; i < 16; i++)
		b[i] = box[b[i]];
	*x0 = krt_load64(b);
	*x1 = krt_load64(b + 8);
	krt_wipe(b, sizeof(b));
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
	for (i = 1; i < 9; i++) {
		uint64_t x0 = rk[i][0], x1 = rk[i][1];

		/* L^-1(k) as the inverse tables applied to S(k) */
		sub_bytes(Pi, &x0, &x1);
		ls_step(precomputedInversedLSTableLeft, precomputedInversedLSTableRight, x0, x1,
			&dk[i][0], &dk[i][1]);
	}
}

void OptGost15Encrypt(const uint64_t rk[Gost15_RoundsNum][2], uint8_t *block)
{
	uint64_t x0 = krt_load64(block), x1 = krt_load64(block + 8);
	int i;

	for (i = 0; i < 9; i++)
		ls_step(precomputedLSTableLeft, precomputedLSTableRight, x0 ^ rk[i][0],
			x1 ^ rk[i][1], &x0, &x1);
	krt_store64(block, x0 ^ rk[9][0]);
	krt_store64(block + 8, x1 ^ rk[9][1]);
}

void OptGost15Decrypt(const uint64_t dk[Gost15_RoundsNum][2], uint8_t *block)
{
	uint64_t x0 = krt_load64(block) ^ dk[9][0], x1 = krt_load64(block + 8) ^ dk[9][1];
	int i;

	sub_bytes(Pi, &x0, &x1);
	ls_step(precomputedInversedLSTableLeft, precomputedInversedLSTableRight, x0, x1, &x0, &x1);
	for (i = 8; i >= 1; i--) {
		ls_step(precomputedInversedLSTableLeft, precomputedInversedLSTableRight, x0, x1,
			&x0, &x1);
		x0 ^= dk[i][0];
		x1 ^= dk[i][1];
	}
	sub_bytes(InversedPi, &x0, &x1);
	krt_store64(block, x0 ^ dk[0][0]);
	krt_store64(block + 8, x1 ^ dk[0][1]);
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
