/*
 * krt_core: the pure GOST code of the kernel crypto modules, built for user
 * space.  Tests and tools link it (CMake target krt_core) to compute exactly
 * what the modules and the krtcc driver compute.
 *
 * Sector encryption, as the driver does it: every 512-byte sector is
 * encrypted in CBC mode with an all-zero IV under its own key, derived from
 * the device's 32-byte data key and the sector's number on the backing
 * device (the device sector plus the 10 metadata sectors).
 */
#ifndef KRT_CORE_H
#define KRT_CORE_H

#include "../other/src/cryptoapi/krt_kuznechik/kuznechik/BaseSecretKey.h"
#include "../other/src/cryptoapi/krt_kuznechik/kuznechik/GOST3411/gost3411-2012-core.h"
#include "../other/src/cryptoapi/krt_kuznechik/kuznechik/gost15.h"
#include "../other/src/cryptoapi/krt_magma/magma/kdf_tree.h"
#include "../other/src/cryptoapi/krt_magma/magma/magma.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KRT_SECTOR_SIZE 512
#define KRT_KEY_SIZE	32

/* The sector algorithms, numbered as the driver's algorithm ids. */
enum krt_sector_alg {
	KRT_SECTOR_MAGMA = 1,
	KRT_SECTOR_KUZNECHIK = 2,
};

/* Streebog-256 as a hash for the HMAC code; its state is a
 * GOST34112012Context. */
extern const struct krt_hash_ops krt_streebog256_ops;

/* The same routine as krt_magma's, over the built-in Streebog. */
int KDF_TREE_GOSTR3411_2012_256(const uint8_t *key, const uint8_t *Label, size_t labelSize,
				const uint8_t *Seed, size_t seedLen, unsigned R, size_t L,
				uint8_t *outBuf);

/* RFC 2104 HMAC-Streebog-256 of one message: 0 or a negative error. */
int krt_hmac_streebog256(const uint8_t *key, size_t keylen, const uint8_t *msg, size_t len,
			 uint8_t out[32]);

/* The key of one sector (DiversKeyByTLSTREE for Kuznechik, the KDF_TREE
 * derivation of zmhx_data_divers_key for Magma): 0, or -EINVAL for an
 * unknown algorithm. */
int krt_sector_key(int alg, const uint8_t data_key[KRT_KEY_SIZE], uint64_t sector,
		   uint8_t out[KRT_KEY_SIZE]);

/* Encrypts or decrypts, in place, count sectors of 512 bytes starting with
 * sector number first_sector: 0, or -EINVAL for an unknown algorithm. */
int krt_sectors_encrypt(int alg, const uint8_t data_key[KRT_KEY_SIZE], uint64_t first_sector,
			uint8_t *buf, size_t count);
int krt_sectors_decrypt(int alg, const uint8_t data_key[KRT_KEY_SIZE], uint64_t first_sector,
			uint8_t *buf, size_t count);

/* What my_zmhx_data_mac returns for one 512-byte sector: the 4 MAC bytes as
 * a number in the machine's byte order (first MAC byte least significant). */
uint32_t krt_sector_mac(const uint8_t data_key[KRT_KEY_SIZE], uint64_t sector,
			const uint8_t sector_data[KRT_SECTOR_SIZE]);

/* One-shot GOST R 34.13-2015 Magma MAC of s bytes (1 to 8) of any message. */
int krt_magma_mac(const uint8_t key[MAGMA_KEY_SIZE], const uint8_t *msg, size_t len, uint8_t *mac,
		  size_t s);

#ifdef __cplusplus
}
#endif

#endif
