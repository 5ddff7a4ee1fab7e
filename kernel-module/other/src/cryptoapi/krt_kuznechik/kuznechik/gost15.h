/* SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause */
/*
 * GOST R 34.12-2015 128-bit block cipher (Kuznechik), table driven.
 *
 * Blocks and keys are byte strings in the order the standard writes them:
 * block byte 0 is the standard's a15, key bytes 0-15 are the first round
 * key.  The round keys live inside the context: setting a key allocates
 * nothing, so it can run before every sector.
 */
#ifndef GOST15_H
#define GOST15_H

#include "../../../common/cryptography/krt_portable.h"

#ifdef __cplusplus
extern "C" {
#endif

enum Gost15Consts {
	Gost15_RoundsNum = 10,
	Gost15_KeySheduleRoundsNum = 8,
	Gost15_BlockSize = 16,
	Gost15_KeySize = 32,
};

#define OptWorkspaceOfScheduleRoundKeys 32

struct Gost15Context;

typedef struct CryptoAlgorithmContext {
	size_t ContextSize;
	uint16_t KeySize;
	uint16_t BlockSize;
	int (*Clone)(const struct Gost15Context *cntx, struct Gost15Context *newCntx);
	void (*Release)(struct Gost15Context *cntx);
	void (*Encrypt)(const struct Gost15Context *cntx, uint8_t *block);
	void (*Decrypt)(const struct Gost15Context *cntx, uint8_t *block);
} CryptoAlgorithmContext;

typedef struct Gost15Context {
	CryptoAlgorithmContext BaseContext; /* slots empty until keyed */
	uint64_t RoundKeysEncrypt[Gost15_RoundsNum][2] KRT_ALIGNED(16);
	uint64_t RoundKeysDecrypt[Gost15_RoundsNum][2] KRT_ALIGNED(16);
} Gost15Context;

extern const uint8_t Pi[256];
extern const uint8_t InversedPi[256];
extern const uint64_t roundConstantsLeft[32];
extern const uint64_t roundConstantsRight[32];
extern const uint64_t precomputedLSTableLeft[16][256];
extern const uint64_t precomputedLSTableRight[16][256];
extern const uint64_t precomputedInversedLSTableLeft[16][256];
extern const uint64_t precomputedInversedLSTableRight[16][256];

/* 0; -EINVAL for a null context, a null key or a size other than 32 (the
 * context is then left released, without round keys). */
int Gost15InitCntx(Gost15Context *cntx, const uint8_t *key, size_t keySize);
/* Wipes the round keys and empties the slots; nothing for null. */
void Gost15ReleaseCntx(Gost15Context *cntx);
int Gost15Clone(const Gost15Context *cntx, Gost15Context *newCntx);
void Gost15Release(Gost15Context *cntx);
void Gost15Encrypt(const Gost15Context *cntx, uint8_t *block);
void Gost15Decrypt(const Gost15Context *cntx, uint8_t *block);

/*
 * CBC over the whole blocks of len bytes (a shorter tail is left alone),
 * from src to dst, which is either src itself or apart from it.  iv holds the
 * chaining block: read at the start and left holding the last ciphertext
 * block, so that a chain may go on over several calls.  No call through the
 * context's slots: the rounds are compiled into the loop.
 */
void Gost15CbcEncrypt(const Gost15Context *cntx, uint8_t *iv, uint8_t *dst, const uint8_t *src,
		      size_t len);
void Gost15CbcDecrypt(const Gost15Context *cntx, uint8_t *iv, uint8_t *dst, const uint8_t *src,
		      size_t len);

void OptGost15ScheduleEncRoundKeys(const uint8_t *key, uint64_t rk[Gost15_RoundsNum][2],
				   uint8_t *workspace);
void OptGost15ScheduleDecRoundKeys(const uint64_t rk[Gost15_RoundsNum][2],
				   uint64_t dk[Gost15_RoundsNum][2]);
void OptGost15Encrypt(const uint64_t rk[Gost15_RoundsNum][2], uint8_t *block);
void OptGost15Decrypt(const uint64_t dk[Gost15_RoundsNum][2], uint8_t *block);

#ifdef __cplusplus
}
#endif

#endif
