// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
#include "gost3411-2012-core.h"

/* Adds byte pairs of x, taken from the bottom up, to the accumulators. */
#define LPSX_COLUMN(j)                                \
	do {                                          \
		const uint64_t *t = stribog_table[j]; \
		uint64_t x = a[j] ^ b[j];             \
                                                      \
		r0 ^= t[x & 0xff];                    \
		r1 ^= t[(x >> 8) & 0xff];             \
		x >>= 16;                             \
		krt_opaque(x);                        \
		r2 ^= t[x & 0xff];                    \
		r3 ^= t[(x >> 8) & 0xff];             \
		x >>= 16;                             \
		krt_opaque(x);                        \
		r4 ^= t[x & 0xff];                    \
		r5 ^= t[(x >> 8) & 0xff];             \
		x >>= 16;                             \
		krt_opaque(x);                        \
		r6 ^= t[x & 0xff];                    \
		r7 ^= t[x >> 8];                      \
	} while (0)

/*
 * out = L(P(S(a XOR b))), output word i the XOR over j of the table entry
 * of byte i of word j.  The input is taken a word at a time and its bytes
 * scattered to eight accumulators, so that each byte costs one extraction
 * and one load.  out may be a or b: every input word is read before the
 * first output word is written.
 */
static void lpsx(uint64_t out[8], const uint64_t a[8], const uint64_t b[8])
{
	uint64_t r0 = 0, r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0, r6 = 0, r7 = 0;

	LPSX_COLUMN(0);
	LPSX_COLUMN(1);
	LPSX_COLUMN(2);
	LPSX_COLUMN(3);
	LPSX_COLUMN(4);
	LPSX_COLUMN(5);
	LPSX_COLUMN(6);
	LPSX_COLUMN(7);
	out[0] = r0;
	out[1] = r1;
	out[2] = r2;
	out[3] = r3;
	out[4] = r4;
	out[5] = r5;
	out[6] = r6;
	out[7] = r7;
}

#undef LPSX_COLUMN

/* Key material of a compression in flight; the caller wipes it once for a
 * whole run of blocks rather than once per block. */
struct g_scratch {
	uint64_t K[8], t[8], m[8];
};

/* The compression g_N(h, m). */
static void g(uint64_t h[8], const uint64_t m[8], const uint64_t N[8], struct g_scratch *s)
{
	uint64_t *K = s->K, *t = s->t;
	int i;

	lpsx(K, h, N);
	lpsx(t, K, m);
	lpsx(K, K, C16[0]);
	for (i = 1; i < 12; i++) {
		lpsx(t, K, t);
		lpsx(K, K, C16[i]);
	}
	for (i = 0; i < 8; i++)
		h[i] ^= K[i] ^ t[i] ^ m[i];
}

static void add512(uint64_t a[8], const uint64_t b[8])
{
	uint64_t carry = 0;
	int i;

	for (i = 0; i < 8; i++) {
		uint64_t s = a[i] + b[i];
		uint64_t c = s < a[i];

		a[i] = s + carry;
		carry = c | (a[i] < s);
	}
}

static void add512_small(uint64_t a[8], uint64_t v)
{
	int i;

	for (i = 0; i < 8 && v; i++) {
		a[i] += v;
		v = a[i] < v;
	}
}

/* Compresses n whole blocks, each counted as bits message bits. */
static void compress(GOST34112012Context *CTX, const uint8_t *blocks, size_t n, uint64_t bits)
{
	struct g_scratch s;
	int i;

	for (; n; n--, blocks += 64) {
		for (i = 0; i < 8; i++)
			s.m[i] = krt_load64(blocks + 8 * i);
		g(CTX->h.word, s.m, CTX->N.word, &s);
		add512_small(CTX->N.word, bits);
		add512(CTX->Sigma.word, s.m);
	}
	krt_wipe(&s, sizeof(s));
}

void GOST34112012Init(GOST34112012Context *CTX, unsigned int digest_size)
{
	memset(CTX, 0, sizeof(*CTX));
	CTX->digest_size = digest_size == 256 ? 256 : 512;
	if (CTX->digest_size == 256)
		memset(&CTX->h, 0x01, sizeof(CTX->h));
}

void GOST34112012Update(GOST34112012Context *CTX, const uint8_t *data, size_t len)
{
	if (!len)
		return;
	if (CTX->bufsize) {
		size_t n = 64 - CTX->bufsize;

		if (n > len)
			n = len;
		memcpy(CTX->buffer + CTX->bufsize, data, n);
		CTX->bufsize += n;
		data += n;
		len -= n;
		if (CTX->bufsize < 64)
			return;
		compress(CTX, CTX->buffer, 1, 512);
		CTX->bufsize = 0;
	}
	if (len >= 64) {
		compress(CTX, data, len / 64, 512);
		data += len & ~(size_t)63;
		len &= 63;
	}
	if (len) {
		memcpy(CTX->buffer, data, len);
		CTX->bufsize = len;
	}
}

void GOST34112012Final(GOST34112012Context *CTX, uint8_t *digest)
{
	static const uint64_t zero[8];
	struct g_scratch s;
	int i;

	memset(CTX->buffer + CTX->bufsize, 0, sizeof(CTX->buffer) - CTX->bufsize);
	CTX->buffer[CTX->bufsize] = 0x01;
	/* The padded block counts only its real bits in N; Sigma takes it whole. */
	compress(CTX, CTX->buffer, 1, 8 * (uint64_t)CTX->bufsize);
	g(CTX->h.word, CTX->N.word, zero, &s);
	g(CTX->h.word, CTX->Sigma.word, zero, &s);
	krt_wipe(&s, sizeof(s));
	if (CTX->digest_size == 256) {
		for (i = 0; i < 4; i++)
			krt_store64(digest + 8 * i, CTX->h.word[4 + i]);
	} else {
		for (i = 0; i < 8; i++)
			krt_store64(digest + 8 * i, CTX->h.word[i]);
	}
	GOST34112012Cleanup(CTX);
}

void GOST34112012Cleanup(GOST34112012Context *CTX)
{
	krt_wipe(CTX, sizeof(*CTX));
}

void GOST34112012Hash256(const uint8_t *a, size_t alen, const uint8_t *b, size_t blen,
			 uint8_t digest[32])
{
	GOST34112012Context ctx;

	GOST34112012Init(&ctx, 256);
	GOST34112012Update(&ctx, a, alen);
	GOST34112012Update(&ctx, b, blen);
	GOST34112012Final(&ctx, digest);
}
