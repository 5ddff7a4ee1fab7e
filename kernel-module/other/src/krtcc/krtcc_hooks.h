/* SPDX-License-Identifier: GPL-2.0 */
/* The per-sector hooks that krt_kuznechik and krt_magma export. */
#ifndef KRTCC_HOOKS_H
#define KRTCC_HOOKS_H

#include <linux/types.h>
#include <crypto/skcipher.h>

void CAPI_DoCBCFunc_KUZ(u8 *iv, unsigned long sector, u8 *key, struct crypto_skcipher *tfm);
void CAPI_DoCBCFunc_MAG(u8 *iv, unsigned long sector, u8 *key, struct crypto_skcipher *tfm);

#endif
