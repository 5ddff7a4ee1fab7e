/* User-space glue of krt_core: the built-in hash behind the HMAC code and the
 * sector routines that tests and tools use. */
#include "krt_core.h"

#include <string.h>

void krt_wipe(void *p, size_t n)
{
	if (n)
		explicit_bzero(p, n);
}

static int sb_init(void *h)
{
	GOST34112012Init(h, 256);
	return 0;
}

static int sb_update(void *h, const uint8_t *data, size_t len)
{
	GOST34112012Update(h, data, len);
	return 0;
}

static int sb_final(void *h, uint8_t *digest)
{
	GOST34112012Final(h, digest);
	return 0;
}

const struct krt_hash_ops krt_streebog256_ops = {
	.digest_size = 32,
	.block_size = 64,
	.init = sb_init,
	.update = sb_update,
	.final = sb_final,
};

int KDF_TREE_GOSTR3411_2012_256(const uint8_t *key, const uint8_t *Label, size_t labelSize,
				const uint8_t *Seed, size_t seedLen, unsigned R, size_t L,
				uint8_t *outBuf)
{
	GOST34112012Context hash;
	HmacContext hmac;
	int rc;

	hmacBind(&hmac, &krt_streebog256_ops, &hash);
	rc = krt_kdf_tree_256(&hmac, key, Label, labelSize, Seed, seedLen, R, L, outBuf);
	krt_wipe(&hash, sizeof(hash));
	return rc;
}

int krt_hmac_streebog256(const uint8_t *key, size_t keylen, const uint8_t *msg, size_t len,
			 uint8_t out[32])
{
	GOST34112012Context hash;
	HmacContext hmac;
	int rc;

	hmacBind(&hmac, &krt_streebog256_ops, &hash);
	rc = hmacInit(&hmac, key, keylen);
	if (!rc)
		rc = hmacUpdate(&hmac, msg, len);
	if (!rc)
		rc = hmacFinal(&hmac, out) == 32 ? 0 : -EIO;
	krt_wipe(&hash, sizeof(hash));
	krt_wipe(&hmac, sizeof(hmac));
	return rc;
}

int krt_sector_key(int alg, const uint8_t data_key[KRT_KEY_SIZE], uint64_t sector,
		   uint8_t out[KRT_KEY_SIZE])
{
	GOST34112012Context hash;
	HmacContext hmac;
	int rc;

	switch (alg) {
	case KRT_SECTOR_KUZNECHIK:
		DiversKeyByTLSTREE(data_key, sector, out);
		return 0;
	case KRT_SECTOR_MAGMA:
		hmacBind(&hmac, &krt_streebog256_ops, &hash);
		rc = krt_magma_sector_key(&hmac, data_key, sector, out);
		krt_wipe(&hash, sizeof(hash));
		return rc;
	default:
		return -EINVAL;
	}
}

static void cbc_kuznechik(const uint8_t key[32], uint8_t *buf, int encrypt)
{
	Gost15Context c;
	uint8_t prev[16] = { 0 }, save[16];
	size_t off;
	int i;

	Gost15InitCntx(&c, key, 32);
	for (off = 0; off < KRT_SECTOR_SIZE; off += 16) {
		uint8_t *b = buf + off;

		if (encrypt) {
			for (i = 0; i < 16; i++)
				b[i] ^= prev[i];
			Gost15Encrypt(&c, b);
			memcpy(prev, b, 16);
		} else {
			memcpy(save, b, 16);
			Gost15Decrypt(&c, b);
			for (i = 0; i < 16; i++)
				b[i] ^= prev[i];
			memcpy(prev, save, 16);
		}
	}
	Gost15ReleaseCntx(&c);
	krt_wipe(prev, sizeof(prev));
	krt_wipe(save, sizeof(save));
}

static void cbc_magma(const uint8_t key[32], uint8_t *buf, int encrypt)
{
	uint32_t k[8];
	uint8_t prev[8] = { 0 }, save[8];
	size_t off;
	int i;

	magma_key_words(k, key);
	for (off = 0; off < KRT_SECTOR_SIZE; off += 8) {
		uint8_t *b = buf + off;

		if (encrypt) {
			for (i = 0; i < 8; i++)
				b[i] ^= prev[i];
			magma_encrypt_block(k, b, b);
			memcpy(prev, b, 8);
		} else {
			memcpy(save, b, 8);
			magma_decrypt_block(k, b, b);
			for (i = 0; i < 8; i++)
				b[i] ^= prev[i];
			memcpy(prev, save, 8);
		}
	}
	krt_wipe(k, sizeof(k));
	krt_wipe(prev, sizeof(prev));
	krt_wipe(save, sizeof(save));
}

static int sectors_crypt(int alg, const uint8_t data_key[KRT_KEY_SIZE], uint64_t first_sector,
			 uint8_t *buf, size_t count, int encrypt)
{
	uint8_t key[KRT_KEY_SIZE];
	size_t i;
	int rc = 0;

	for (i = 0; i < count && !rc; i++) {
		rc = krt_sector_key(alg, data_key, first_sector + i, key);
		if (rc)
			break;
		if (alg == KRT_SECTOR_KUZNECHIK)
			cbc_kuznechik(key, buf + i * KRT_SECTOR_SIZE, encrypt);
		else
			cbc_magma(key, buf + i * KRT_SECTOR_SIZE, encrypt);
	}
	krt_wipe(key, sizeof(key));
	return rc;
}

int krt_sectors_encrypt(int alg, const uint8_t data_key[KRT_KEY_SIZE], uint64_t first_sector,
			uint8_t *buf, size_t count)
{
	return sectors_crypt(alg, data_key, first_sector, buf, count, 1);
}

int krt_sectors_decrypt(int alg, const uint8_t data_key[KRT_KEY_SIZE], uint64_t first_sector,
			uint8_t *buf, size_t count)
{
	return sectors_crypt(alg, data_key, first_sector, buf, count, 0);
}

int krt_magma_mac(const uint8_t key[MAGMA_KEY_SIZE], const uint8_t *msg, size_t len, uint8_t *mac,
		  size_t s)
{
	MacCtx ctx;
	size_t outlen = s;
	int rc;

	if (s < 1 || s > MAGMA_BLOCK_SIZE)
		return -EINVAL;
	mac_reset(&ctx);
	ctx.s = s;
	my_init_ctx_MAC(&ctx, key);
	rc = mac_update(&ctx, msg, len) == SUCCESS &&
			     my_imit_finale(&ctx, mac, &outlen) == SUCCESS ?
		     0 :
		     -EIO;
	krt_wipe(&ctx, sizeof(ctx));
	return rc;
}

uint32_t krt_sector_mac(const uint8_t data_key[KRT_KEY_SIZE], uint64_t sector,
			const uint8_t sector_data[KRT_SECTOR_SIZE])
{
	uint8_t key[KRT_KEY_SIZE], mac[MAGMA_MAC_SIZE];
	uint32_t v = 0;

	if (krt_sector_key(KRT_SECTOR_MAGMA, data_key, sector, key) == 0 &&
	    krt_magma_mac(key, sector_data, KRT_SECTOR_SIZE, mac, sizeof(mac)) == 0)
		memcpy(&v, mac, sizeof(v));
	krt_wipe(key, sizeof(key));
	return v;
}
