/* SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause */
/* What krt_magma exports to other modules. */
#ifndef KRT_MAGMA_H
#define KRT_MAGMA_H

#include <linux/types.h>

#include "magma/magma.h"

struct crypto_skcipher;

/*
 * Installs the key of sector `sector` in the caller's "cbc(krt_magma)"
 * transform; iv is left untouched.  When the key cannot be derived or set
 * the transform is left needing a key, so the next CBC call fails with
 * -ENOKEY.  Process context only.
 */
void CAPI_DoCBCFunc_MAG(u8 *iv, unsigned long sector, u8 *key, struct crypto_skcipher *tfm);

/* The 32-byte key of sector i: 0, or a negative error with divers_key wiped
 * ("krt_stribog256" unavailable, or the hash failed). */
int zmhx_data_divers_key(const u8 *base_key, u64 i, u8 *divers_key);

/*
 * The 4-byte MAC of one 512-byte sector under the key of sector i, as a
 * number in the machine's byte order (first MAC byte least significant).
 * ctx is the caller's MacCtx (kmalloc'ed, released with mac_destroy_ctx);
 * every call re-arms it, so it can serve any number of sectors.  0 with an
 * error logged when ctx is missing or the key cannot be derived.
 */
u32 my_zmhx_data_mac(const u8 *key, u64 i, const u8 *buffer, PMacCtx ctx);

/* Wipes and frees *ppCtx and sets it to NULL: SUCCESS, or WRONG_CONTEXT. */
MAGMA_RESULT mac_destroy_ctx(PMacCtx *ppCtx);

#endif
