// SPDX-License-Identifier: GPL-2.0
#include "krtcc_storage.h"

#include <time.h>

#include <openssl/evp.h>

#include "krt_core.h"

// Runs AES-256-CBC in place with padding off, so len must be a multiple of 16. It fails with -EIO
// unless the output length equals len: for 512 bytes, the update yields 512 and the final step 0.
static int aes_cbc(const uint8_t *key, const uint8_t iv[16], uint8_t *buf, size_t len, int encrypt)
{
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	int out = 0, fin = 0, ok;

	if (!ctx)
		return -ENOMEM;
	ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), NULL, key, iv, encrypt) &&
	     EVP_CIPHER_CTX_set_padding(ctx, 0) &&
	     EVP_CipherUpdate(ctx, buf, &out, buf, (int)len) &&
	     EVP_CipherFinal_ex(ctx, buf + out, &fin);
	EVP_CIPHER_CTX_free(ctx);
	return ok && (size_t)(out + fin) == len ? 0 : -EIO;
}

/* CBC by one of the GOST block ciphers under key, IV zero. */
static int gost_cbc(int alg, const uint8_t *key, uint8_t *buf, size_t len, int encrypt)
{
	// chain starts at zero, which makes the IV zero. save holds each ciphertext block before
	// decryption overwrites it, because the next block XORs with that ciphertext.
	uint8_t chain[16] = { 0 }, save[16];
	size_t bs = alg == calg_kuznechik ? Gost15_BlockSize : MAGMA_BLOCK_SIZE;
	Gost15Context kuz;
	uint32_t mag[8];
	size_t off, i;

	// Only whole blocks are accepted, so a partial tail block is rejected before any byte changes.
	if (len % bs)
		return -EINVAL;
	if (alg == calg_kuznechik) {
		if (Gost15InitCntx(&kuz, key, KRTCC_KEY_SIZE))
			return -EINVAL;
	} else {
		magma_key_words(mag, key);
	}
	for (off = 0; off < len; off += bs) {
		uint8_t *b = buf + off;

		if (encrypt) {
			for (i = 0; i < bs; i++)
				b[i] ^= chain[i];
			if (alg == calg_kuznechik)
				Gost15Encrypt(&kuz, b);
			else
				magma_encrypt_block(mag, b, b);
			memcpy(chain, b, bs);
		} else {
			memcpy(save, b, bs);
			if (alg == calg_kuznechik)
				Gost15Decrypt(&kuz, b);
			else
				magma_decrypt_block(mag, b, b);
			for (i = 0; i < bs; i++)
				b[i] ^= chain[i];
			// When decrypting, the next block chains on this block's ciphertext, not on the
			// plaintext just produced.
			memcpy(chain, save, bs);
		}
	}
	if (alg == calg_kuznechik)
		Gost15ReleaseCntx(&kuz);
	// The Magma key words and the saved block are wiped on both algorithm paths before returning.
	krt_wipe(mag, sizeof(mag));
	krt_wipe(save, sizeof(save));
	return 0;
}

int krtcc_host_cbc(int alg, const uint8_t *key, uint8_t *buf, size_t len, int encrypt)
{
	static const uint8_t zero_iv[16];

	switch (alg) {
	// The token layout encrypts with Magma, matching krtcc_alg_name in the driver.
	case calg_zmh2:
	case calg_magma:
		return gost_cbc(calg_magma, key, buf, len, encrypt);
	case calg_kuznechik:
		return gost_cbc(calg_kuznechik, key, buf, len, encrypt);
	case calg_aes:
		return aes_cbc(key, zero_iv, buf, len, encrypt);
	default:
		return -EINVAL;
	}
}

static int storage_crypt(int alg, const uint8_t *key, uint64_t first, uint8_t *buf, size_t count,
			 int encrypt)
{
	uint8_t sector_key[KRTCC_KEY_SIZE], iv[16];
	size_t i;
	int ret = 0;

	// The loop stops at the first failure: sectors before it are already transformed, and those
	// after it stay untouched.
	for (i = 0; i < count && !ret; i++) {
		uint8_t *s = buf + i * KRTCC_SECTOR_SIZE;

		// For AES, the key is the data key itself and the IV is the backing sector number in
		// little-endian in its first 8 bytes, with the rest zero. Sector 10, for example, gives
		// the IV 0a 00 … 00.
		if (alg == calg_aes) {
			memset(iv, 0, sizeof(iv));
			krtcc_put_le64(iv, first + i);
			ret = aes_cbc(key, iv, s, KRTCC_SECTOR_SIZE, encrypt);
			continue;
		}
		// Magma and Kuznechik encrypt each sector under a key derived for that sector number, with
		// a zero IV.
		ret = krt_sector_key(alg, key, first + i, sector_key);
		if (!ret)
			ret = gost_cbc(alg, sector_key, s, KRTCC_SECTOR_SIZE, encrypt);
	}
	krt_wipe(sector_key, sizeof(sector_key));
	return ret;
}

int krtcc_storage_encrypt(int alg, const uint8_t key[KRTCC_KEY_SIZE], uint64_t first_sector,
			  uint8_t *buf, size_t count)
{
	// calg_zmh2 is refused here, although krtcc_host_cbc and krtcc_host_hash accept it.
	if (alg != calg_magma && alg != calg_kuznechik && alg != calg_aes)
		return -EINVAL;
	return storage_crypt(alg, key, first_sector, buf, count, 1);
}

int krtcc_storage_decrypt(int alg, const uint8_t key[KRTCC_KEY_SIZE], uint64_t first_sector,
			  uint8_t *buf, size_t count)
{
	if (alg != calg_magma && alg != calg_kuznechik && alg != calg_aes)
		return -EINVAL;
	return storage_crypt(alg, key, first_sector, buf, count, 0);
}

int krtcc_host_hash(int alg, const uint8_t *data, size_t len, uint8_t *out)
{
	GOST34112012Context ctx;
	unsigned int n = 0;

	switch (alg) {
	case calg_zmh2:
	case calg_magma:
	case calg_kuznechik:
		GOST34112012Init(&ctx, 256);
		GOST34112012Update(&ctx, data, len);
		GOST34112012Final(&ctx, out);
		GOST34112012Cleanup(&ctx);
		return 0;
	case calg_aes:
		// SHA-1 must yield exactly 20 bytes. The Streebog branch writes 32, so out must be sized
		// for the algorithm.
		return EVP_Digest(data, len, out, &n, EVP_sha1(), NULL) && n == 20 ? 0 : -EIO;
	default:
		return -EINVAL;
	}
}

int krtcc_host_key_hash(int alg, const uint8_t *key, uint8_t *out)
{
	return krtcc_host_hash(alg, key, KRTCC_KEY_SIZE, out);
}

static int meta_hash(void *opaque, int alg, const u8 *key, u8 *out)
{
	(void)opaque;
	return krtcc_host_key_hash(alg, key, out);
}

static int meta_wrap(void *opaque, int alg, const u8 *key, u8 *buf, bool encrypt)
{
	(void)opaque;
	// Wrapping encrypts exactly one key-sized buffer under key with a zero IV, as
	// krtcc_meta_key_wrap does in the kernel.
	return krtcc_host_cbc(alg, key, buf, KRTCC_KEY_SIZE, encrypt);
}

static u32 meta_now(void *opaque)
{
	(void)opaque;
	// Wall-clock seconds are truncated to 32 bits, like krtcc_meta_now.
	return (u32)time(NULL);
}

// These are the user-space counterparts of krtcc_kernel_meta_ops, so tools can produce the same
// key-history bytes as the driver.
const struct krtcc_meta_ops krtcc_host_meta_ops = {
	.opaque = NULL,
	.key_hash = meta_hash,
	.key_wrap = meta_wrap,
	.now = meta_now,
};
