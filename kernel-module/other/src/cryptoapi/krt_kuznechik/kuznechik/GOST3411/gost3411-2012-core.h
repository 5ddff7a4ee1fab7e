/* SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause */
/*
 * GOST R 34.11-2012 (Streebog), 256- and 512-bit digests.  One core serves
 * both the sector-key HMAC of krt_kuznechik and the "krt_stribog256/512"
 * hashes of krt_stribog: the source is compiled into each module, nothing is
 * exported between them.
 *
 * Byte order: message byte 0 is the least significant byte of the standard's
 * message number and the digest comes out least significant byte first, so
 * the standard's printed results appear here with their bytes reversed.
 */
#ifndef GOST3411_2012_CORE_H
#define GOST3411_2012_CORE_H

#include "../../../../common/cryptography/krt_portable.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct uint512_u {
	uint64_t word[8]; /* least significant word first */
} uint512_u;

typedef struct GOST34112012Context {
	uint8_t buffer[64];	  /* input not yet compressed */
	uint512_u h;		  /* chaining value */
	uint512_u N;		  /* message bits processed */
	uint512_u Sigma;	  /* sum of the message blocks */
	size_t bufsize;		  /* bytes waiting in buffer, 0 to 63 between calls */
	unsigned int digest_size; /* 256 or 512 */
} GOST34112012Context;

extern const uint64_t stribog_table[8][256];
extern const uint64_t C16[12][8];

void GOST34112012Init(GOST34112012Context *CTX, unsigned int digest_size);
void GOST34112012Update(GOST34112012Context *CTX, const uint8_t *data, size_t len);
/* Writes digest_size / 8 bytes and wipes the context. */
void GOST34112012Final(GOST34112012Context *CTX, uint8_t *digest);
void GOST34112012Cleanup(GOST34112012Context *CTX);

/* One-shot 256-bit hash of up to three pieces (any may be empty). */
void GOST34112012Hash256(const uint8_t *a, size_t alen, const uint8_t *b, size_t blen,
			 uint8_t digest[32]);

#ifdef __cplusplus
}
#endif

#endif
