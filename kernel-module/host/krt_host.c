/* User-space glue of krt_core: the built-in hash behind the HMAC code and the
 * sector routines that tests and tools use. */
#include "krt_core.h"

#include <string.h>

/* With n of 0 nothing is touched, so p may then be any pointer, NULL included. */
void krt_wipe(void *p, size_t n)
{
	if (n)
		explicit_bzero(p, n);
}

/* These three adapters fit the Streebog calls, which return nothing, to the int-returning hooks of
   krt_hash_ops, and each always reports success. */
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

/* block_size 64 is Streebog's block, which the RFC 2104 HMAC pads use; CalculateKeyHMAC's 32-byte
   pads are a separate construction. */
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

	/* hmacBind gives the HMAC this stack context as its hash state, and that context receives
	   key-derived data, so it is wiped before whatever krt_kdf_tree_256 reported is returned. */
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
	/* Each step runs only if the one before returned 0, so the first error is the one returned; a
	   final length other than 32 becomes -EIO. */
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
		/* The Kuznechik tree cannot fail, so this branch always returns 0. */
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

/*
 * The sectors of one run of 64 (numbers equal but for the low six bits)
 * share their Kuznechik key, so the key and its schedule are made once per
 * run, and the tree's upper levels once per call through the cache; each
 * sector is still its own CBC chain from a zero IV.
 */
static void kuznechik_sectors(const uint8_t data_key[KRT_KEY_SIZE], uint64_t first_sector,
			      uint8_t *buf, size_t count, int encrypt)
{
	CKeyTreeCache tree;
	Gost15Context c;
	uint8_t key[KRT_KEY_SIZE], iv[Gost15_BlockSize];
	size_t i;

	/* Zeroing leaves the cache with no valid levels, so the first call builds all three. */
	memset(&tree, 0, sizeof(tree));
	for (i = 0; i < count; i++) {
		uint64_t sector = first_sector + i;
		uint8_t *s = buf + i * KRT_SECTOR_SIZE;

		/* A sector whose low six bits are zero starts a new run; for first_sector 62 and count 4,
		   keys are made at sectors 62 and 64, and 63 and 65 reuse them. */
		if (i == 0 || !(sector & ~g_llC3)) { /* the first of a run */
			DiversKeyByTLSTREECached(&tree, data_key, sector, key);
			Gost15InitCntx(&c, key, sizeof(key));
		}
		/* The IV is reset for every sector because the CBC calls leave the last block in it, which
		   would otherwise chain one sector into the next. */
		memset(iv, 0, sizeof(iv));
		if (encrypt)
			Gost15CbcEncrypt(&c, iv, s, s, KRT_SECTOR_SIZE);
		else
			Gost15CbcDecrypt(&c, iv, s, s, KRT_SECTOR_SIZE);
	}
	ReleaseKeyTreeCache(&tree);
	Gost15ReleaseCntx(&c);
	krt_wipe(key, sizeof(key));
}

/* Every Magma sector has a key of its own. */
static int magma_sectors(const uint8_t data_key[KRT_KEY_SIZE], uint64_t first_sector, uint8_t *buf,
			 size_t count, int encrypt)
{
	uint8_t key[KRT_KEY_SIZE], iv[MAGMA_BLOCK_SIZE];
	uint32_t k[8];
	size_t i;
	int rc = 0;

	/* A failed key derivation stops the loop: earlier sectors are already transformed in place,
	   and later ones are left as they were. */
	for (i = 0; i < count && !rc; i++) {
		uint8_t *s = buf + i * KRT_SECTOR_SIZE;

		rc = krt_sector_key(KRT_SECTOR_MAGMA, data_key, first_sector + i, key);
		if (rc)
			break;
		magma_key_words(k, key);
		memset(iv, 0, sizeof(iv));
		if (encrypt)
			magma_cbc_encrypt(k, iv, s, s, KRT_SECTOR_SIZE);
		else
			magma_cbc_decrypt(k, iv, s, s, KRT_SECTOR_SIZE);
	}
	krt_wipe(key, sizeof(key));
	krt_wipe(k, sizeof(k));
	return rc;
}

static int sectors_crypt(int alg, const uint8_t data_key[KRT_KEY_SIZE], uint64_t first_sector,
			 uint8_t *buf, size_t count, int encrypt)
{
	switch (alg) {
	case KRT_SECTOR_KUZNECHIK:
		kuznechik_sectors(data_key, first_sector, buf, count, encrypt);
		return 0;
	case KRT_SECTOR_MAGMA:
		return magma_sectors(data_key, first_sector, buf, count, encrypt);
	default:
		return -EINVAL;
	}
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

	/* An s outside 1 to 8 is refused before ctx is touched, so nothing needs wiping on that path. */
	if (s < 1 || s > MAGMA_BLOCK_SIZE)
		return -EINVAL;
	mac_reset(&ctx);
	ctx.s = s;
	my_init_ctx_MAC(&ctx, key);
	/* The && skips the final step once the update fails, and either failure gives -EIO. */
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

	/* The Magma sector key is used whatever algorithm encrypts the data; if the key or the MAC
	   fails, v stays 0, the same value as a MAC whose first four bytes are zero. */
	if (krt_sector_key(KRT_SECTOR_MAGMA, data_key, sector, key) == 0 &&
	    krt_magma_mac(key, sector_data, KRT_SECTOR_SIZE, mac, sizeof(mac)) == 0)
		memcpy(&v, mac, sizeof(v));
	krt_wipe(key, sizeof(key));
	return v;
}
