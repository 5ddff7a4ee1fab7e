/* SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause */
/*
 * GOST R 34.12-2015 64-bit block cipher (Magma) and the GOST R 34.13-2015
 * MAC over it.  Blocks and keys are byte strings in the order the standard
 * writes them; block bytes 0-3 are the high half.  Every state lives in the
 * caller's structures: nothing here allocates.
 */
#ifndef KRT_MAGMA_CORE_H
#define KRT_MAGMA_CORE_H

#include "../../../common/cryptography/krt_portable.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAGMA_BLOCK_SIZE 8
#define MAGMA_KEY_SIZE	 32
#define MAGMA_MAC_SIZE	 4 /* the MAC length s of "krt_mac", in bytes */

typedef enum MAGMA_RESULT {
	SUCCESS = 0,
	UNKNOWN_ERROR = 1,
	WRONG_CONTEXT = 2,
	WRONG_LENGTH = 3,
	UNKNOWN_MODE = 4,
	WRONG_KEY = 5,
	WRONG_IV = 6,
	WRONG_S = 7,
	WRONG_PADDING_TYPE = 8,
	WRONG_INPUT_LENGTH = 9,
} MAGMA_RESULT;

extern const uint32_t SBoxMagma[4][256];

/* Round keys K1..K8 from the 32 key bytes (big-endian words). */
void magma_key_words(uint32_t k[8], const uint8_t key[MAGMA_KEY_SIZE]);
/* One block; in may equal out. */
void magma_encrypt_block(const uint32_t k[8], uint8_t *out, const uint8_t *in);
void magma_decrypt_block(const uint32_t k[8], uint8_t *out, const uint8_t *in);
/*
 * CBC over the whole blocks of len bytes (a shorter tail is left alone),
 * from src to dst, which is either src itself or apart from it.  iv holds the
 * chaining block: read at the start and left holding the last ciphertext
 * block, so that a chain may go on over several calls.
 */
void magma_cbc_encrypt(const uint32_t k[8], uint8_t *iv, uint8_t *dst, const uint8_t *src,
		       size_t len);
void magma_cbc_decrypt(const uint32_t k[8], uint8_t *iv, uint8_t *dst, const uint8_t *src,
		       size_t len);

/* Subkeys and running value of one MAC; each pair holds the low half
 * (block bytes 4-7) first and the high half (bytes 0-3) second. */
typedef struct MagmaImitCtx {
	uint32_t key[8];
	uint32_t C[2];
	uint32_t R[2];
	uint32_t K1[2];
	uint32_t K2[2];
} MagmaImitCtx;

/* The state of one MAC computation.  The subkey record lives inside it, so a
 * MAC per sector costs no allocation; m is 0 until the subkeys exist. */
typedef struct _MacCtx {
	uint32_t key[8];
	size_t m;
	size_t s;
	uint8_t padding_type;
	MagmaImitCtx Reg;
	uint8_t lastBlock[MAGMA_BLOCK_SIZE];
	size_t lastBlockSize;
} MacCtx, *PMacCtx;

#define MAGMA_PADDING_PROC3 3

/* Clears the whole state and arms it for a MAC of s = 4 bytes. */
void mac_reset(MacCtx *ctx);
MAGMA_RESULT my_init_ctx_MAC(MacCtx *ctx, const uint8_t *key);
MAGMA_RESULT init_imitctx_MAC(MacCtx *ctx);
MAGMA_RESULT mac_update(MacCtx *ctx, const uint8_t *In, size_t Inlen);
/* Writes the first s MAC bytes, high half first, and clears the key, the
 * pending block and the subkeys.  *outlen below s: WRONG_LENGTH with the
 * needed length in *outlen.  A message without any byte gets the standard's
 * value for the empty message (one padded block under K2). */
MAGMA_RESULT my_imit_finale(MacCtx *ctx, uint8_t *out, size_t *outlen);

#ifdef __cplusplus
}
#endif

#endif
