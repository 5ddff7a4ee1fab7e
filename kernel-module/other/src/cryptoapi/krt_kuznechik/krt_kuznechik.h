/* SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause */
/* What krt_kuznechik exports to other modules. */
#ifndef KRT_KUZNECHIK_H
#define KRT_KUZNECHIK_H

#include <linux/types.h>

struct crypto_skcipher;

/*
 * Installs the key of sector `sector` (derived from the 32-byte data key) in
 * the caller's "cbc(krt_kuznechik)" transform; iv is left untouched.  When
 * the key cannot be set the transform is left needing a key, so the caller's
 * next CBC call fails with -ENOKEY instead of using an older sector's key.
 * In a transform of this module's "cbc(krt_kuznechik)" (the one the crypto
 * API hands out under that name) the hook keeps the levels of the key tree
 * for the data key it last saw (wiped with the transform), so a sector of
 * the run of 64 whose key the transform holds costs a comparison and the
 * next run one tree step and one key schedule.  Process context only; one
 * caller per transform at a time, as for any transform whose key changes
 * per sector.
 */
void CAPI_DoCBCFunc_KUZ(u8 *iv, unsigned long sector, u8 *key, struct crypto_skcipher *tfm);

/* The sector key itself; vDiversKey may be vKey. */
void DiversKeyByTLSTREE(const uint8_t *vKey, uint64_t llSector, uint8_t *vDiversKey);

#endif
