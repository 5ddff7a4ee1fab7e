/* SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause */
/*
 * Key context of krt_kuznechik and the sector-key tree.
 *
 * Each 512-byte sector is encrypted under a key derived from the device's
 * 32-byte data key and the sector number in three HMAC steps (level 3 down
 * to level 1).  Each step hashes the 20-byte CKDFSectorHMACData message with
 * the HMAC of CalculateKeyHMAC, whose pads are 32 bytes long (not the hash's
 * 64-byte block): this is this format's own HMAC, not RFC 2104's.
 */
#ifndef BASE_SECRET_KEY_H
#define BASE_SECRET_KEY_H

#include "gost15.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Format constants of the sector-key tree.  Every image encrypted with
 * krt_kuznechik depends on them: they are chosen once and never change.
 * Each level label is six ASCII characters and two zero bytes, as the
 * 64-bit value lies in memory (little-endian).
 */
#define KRT_TREE_LABEL(a, b, c, d, e, f)                                                  \
	((uint64_t)(a) | (uint64_t)(b) << 8 | (uint64_t)(c) << 16 | (uint64_t)(d) << 24 | \
	 (uint64_t)(e) << 32 | (uint64_t)(f) << 40)
#define g_llLevel1    KRT_TREE_LABEL('K', 'R', 'T', 'L', 'V', '1') /* "KRTLV1\0\0" */
#define g_llLevel2    KRT_TREE_LABEL('K', 'R', 'T', 'L', 'V', '2') /* "KRTLV2\0\0" */
#define g_llLevel3    KRT_TREE_LABEL('K', 'R', 'T', 'L', 'V', '3') /* "KRTLV3\0\0" */
#define g_llC1	      0xFFFFFFFF00000000ULL			   /* level-3 seed mask */
#define g_llC2	      0xFFFFFFFFFFFF0000ULL			   /* level-2 seed mask */
#define g_llC3	      0xFFFFFFFFFFFFFFC0ULL /* level-1 seed mask: runs of 64 sectors */
#define g_stKeyModule 512		    /* bytes one derived key covers */

/* The 20-byte message of one tree step, fields little-endian, no gaps. */
typedef struct CKDFSectorHMACData {
	uint8_t byteFirst;  /* 0x01 */
	uint8_t llLabel[8]; /* the level label */
	uint8_t byteSecond; /* 0x00 */
	uint8_t llSeed[8];  /* sector AND the level's mask */
	uint8_t byteThird;  /* 0x01 */
	uint8_t byteFourth; /* 0x00 */
} CKDFSectorHMACData;

typedef struct CBaseSecretKeyCtx {
	uint8_t vKey[Gost15_KeySize];
	Gost15Context cntxtGOST15Alg;
} CBaseSecretKeyCtx;

/* Replaces any earlier key: 0, or Gost15InitCntx's error (the context is
 * then wiped and has no round keys). */
int InitCBaseSecretKeyCtx(const uint8_t *vSerializatedKey, CBaseSecretKeyCtx *ctx);
void ReleaseCBaseSecretKeyCtx(CBaseSecretKeyCtx *ctx);

/* H256(key ^ 0x5C.. || H256(key ^ 0x36.. || data)) with 32-byte pads.
 * vHMAC may be vKey. */
void CalculateKeyHMAC(const uint8_t *vKey, const uint8_t *vData, size_t stSize, uint8_t *vHMAC);

/* The key of sector llSector under vKey; vDiversKey may be vKey. */
void DiversKeyByTLSTREE(const uint8_t *vKey, uint64_t llSector, uint8_t *vDiversKey);

/*
 * The levels of the key tree kept between sectors.  A level depends only on
 * the data key and the sector bits its mask keeps, so it is recomputed only
 * when those change: walking sectors in order costs one tree step per run
 * of 64 sectors, and a further one per 65536 and per 2^32 sectors.  Holds
 * key material: start it zeroed, wipe it with ReleaseKeyTreeCache.
 */
typedef struct CKeyTreeCache {
	uint8_t vKey[Gost15_KeySize];	   /* the data key the levels belong to */
	uint8_t vLevel[3][Gost15_KeySize]; /* keys after levels 3, 2 and 1 */
	uint64_t llSeed[3];		   /* the masked sector each was made for */
	unsigned int uValid;		   /* levels 0 .. uValid - 1 hold */
} CKeyTreeCache;

/*
 * DiversKeyByTLSTREE through the cache: the same key for every sector.
 * Returns 1 when the key differs from the one the cache gave last (or none
 * was given yet), 0 when it is that one again.  vDiversKey may be vKey.
 */
int DiversKeyByTLSTREECached(CKeyTreeCache *cache, const uint8_t *vKey, uint64_t llSector,
			     uint8_t *vDiversKey);
void ReleaseKeyTreeCache(CKeyTreeCache *cache);

#ifdef __cplusplus
}
#endif

#endif
