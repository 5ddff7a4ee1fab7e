// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
#include "gost3411-2012-core.h"

/* x = a XOR b, then the standard's S, P and L in one pass of table lookups.
 * x is the caller's scratch, wiped once per compression. */
static inline void lpsx(uint64_t out[8], const uint64_t a[8], const uint64_t b[8], uint64_t x[8])
{
	int i;

	for (i = 0; i < 8; i++)
		x[i] = a[i] ^ b[i];
	for (i = 0; i < 8; i++) {
		int s = 8 * i;

		out[i] = stribog_table[0][(x[0] >> s) & 0xff] ^
			 stribog_table[1][(x[1] >> s) & 0xff] ^
			 stribog_table[2][(x[2] >> s) & 0xff] ^
			 stribog_table[3][(x[3] >> s) & 0xff] ^
			 stribog_table[4][(x[4] >> s) & 0xff] ^
			 stribog_table[5][(x[5] >> s) & 0xff] ^
			 stribog_table[6][(x[6] >> s) & 0xff] ^
			 stribog_table[7][(x[7] >> s) & 0xff];
	}
}

/* The compression g_N(h, m). */
static void g(uint64_t h[8], const uint64_t m[8], const uint64_t N[8])
{
	uint64_t K[8], t[8], x[8];
	int i;

	lpsx(K, h, N, x);
	lpsx(t, K, m, x);
	lpsx(K, K, C16[0], x);
	for (i = 1; i < 12; i++) {
		lpsx(t, K, t, x);
		lpsx(K, K, C16[i], x);
	}
	for (i = 0; i < 8; i++)
		h[i] ^= K[i] ^ t[i] ^ m[i];
	krt_wipe(K, sizeof(K));
	krt_wipe(t, sizeof(t));
	krt_wipe(x, sizeof(x));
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

static void compress(GOST34112012Context *CTX, const uint8_t *block, uint64_t bits)
{
	uint64_t m[8];
	int i;

	for (i = 0; i < 8; i++)
		m[i] = krt_load64(block + 8 * i);
	g(CTX->h.word, m, CTX->N.word);
	add512_small(CTX->N.word, bits);
	add512(CTX->Sigma.word, m);
	krt_wipe(m, sizeof(m));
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
		compress(CTX, CTX->buffer, 512);
		CTX->bufsize = 0;
	}
	for (; len >= 64; data += 64, len -= 64)
		compress(CTX, data, 512);
	if (len) {
		memcpy(CTX->buffer, data, len);
		CTX->bufsize = len;
	}
}

void GOST34112012Final(GOST34112012Context *CTX, uint8_t *digest)
{
	static const uint64_t zero[8];
	int i;

	memset(CTX->buffer + CTX->bufsize, 0, sizeof(CTX->buffer) - CTX->bufsize);
	CTX->buffer[CTX->bufsize] = 0x01;
	/* The padded block counts only its real bits in N; Sigma takes it whole. */
	compress(CTX, CTX->buffer, 8 * (uint64_t)CTX->bufsize);
	g(CTX->h.word, CTX->N.word, zero);
	g(CTX->h.word, CTX->Sigma.word, zero);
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
