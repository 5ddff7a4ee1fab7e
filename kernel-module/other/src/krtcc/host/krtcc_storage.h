/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the krtcc driver computes, in user space: the ciphertext of image
 * sectors and the crypto of the key history.  Tests and tools use it to
 * check the on-disk format independently of the kernel.
 */
#ifndef KRTCC_STORAGE_H
#define KRTCC_STORAGE_H

#include <stddef.h>
#include <stdint.h>

#include "../krtcc_layout.h"
#include "../krtcc_cutter.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Encrypts or decrypts count 512-byte sectors in place, the first being
 * backing sector first_sector (a device sector plus 10): Magma and
 * Kuznechik CBC under a per-sector key with a zero IV, AES-256-CBC under
 * the data key with the sector number in the IV.  0 or -EINVAL.
 */
int krtcc_storage_encrypt(int alg, const uint8_t key[KRTCC_KEY_SIZE], uint64_t first_sector,
			  uint8_t *buf, size_t count);
int krtcc_storage_decrypt(int alg, const uint8_t key[KRTCC_KEY_SIZE], uint64_t first_sector,
			  uint8_t *buf, size_t count);

/* Key hashes and key wrapping as the driver does them; now() is the clock. */
extern const struct krtcc_meta_ops krtcc_host_meta_ops;

/* The hash of an algorithm (Streebog-256 or SHA-1) over len bytes, as a re-encryption chunk's. */
int krtcc_host_hash(int alg, const uint8_t *data, size_t len, uint8_t *out);

/* The hash of a key as the key history stores it. */
int krtcc_host_key_hash(int alg, const uint8_t *key, uint8_t *out);

/* CBC with a zero IV over len bytes (a multiple of the block) under key itself. */
int krtcc_host_cbc(int alg, const uint8_t *key, uint8_t *buf, size_t len, int encrypt);

#ifdef __cplusplus
}
#endif

#endif
