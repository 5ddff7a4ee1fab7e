/*
 * Runs inside the test VM with krt_kuznechik, krt_stribog, krt_magma and
 * krt_hooktest loaded: checks the algorithms through AF_ALG against the
 * published vectors, against the kernel's own Streebog and against krt_core,
 * and the exported sector routines against krt_core.
 *   krt_vmtest            every check
 *   krt_vmtest hash-only  one "krt_stribog256" digest (module autoload)
 *   krt_vmtest demo       the published examples, shown step by step
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/if_alg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "krt_core.h"
#include "krt_hooktest/krt_hooktest.h"
#include "vectors.h"
#include "vmtest.h"

#ifndef SOL_ALG
/* Used only when the headers lack the socket level that the AF_ALG options need. */
#define SOL_ALG 279
#endif

/* Reads two hex digits per byte and returns strlen/2, dropping any odd last digit. For example,
   "0aff" gives {0x0a, 0xff} and returns 2. */
static size_t unhex(const char *s, uint8_t *out)
{
	size_t n = strlen(s) / 2, i;

	for (i = 0; i < n; i++) {
		unsigned v;

		sscanf(s + 2 * i, "%2x", &v);
		out[i] = (uint8_t)v;
	}
	return n;
}

/* The seed is fixed, so every run draws the same keys, lengths and data. */
static uint64_t rng_state = 0x9e3779b97f4a7c15ULL;

/* One xorshift64 step per byte, emitting bits 24 to 31 of the state. test_streebog and test_mac
   also read rng_state for lengths, so the order of calls fixes every value drawn. */
static void fill_random(uint8_t *p, size_t n)
{
	while (n--) {
		rng_state ^= rng_state << 13;
		rng_state ^= rng_state >> 7;
		rng_state ^= rng_state << 17;
		*p++ = (uint8_t)(rng_state >> 24);
	}
}

/* An AF_ALG operation socket for type/name keyed with key (none if NULL);
 * -errno on failure. */
static int alg_socket(const char *type, const char *name, const uint8_t *key, size_t keylen)
{
	struct sockaddr_alg sa = { .salg_family = AF_ALG };
	int tfm, op;

	strncpy((char *)sa.salg_type, type, sizeof(sa.salg_type) - 1);
	strncpy((char *)sa.salg_name, name, sizeof(sa.salg_name) - 1);
	/* The bound socket holds the transform and its key. accept gives the operation socket that
	   carries data, and only that socket is returned. */
	tfm = socket(AF_ALG, SOCK_SEQPACKET, 0);
	if (tfm < 0)
		return -errno;
	/* A NULL key skips setsockopt, which lets a keyed hash such as krt_mac be tried without a key. */
	if (bind(tfm, (struct sockaddr *)&sa, sizeof(sa)) < 0 ||
	    (key && setsockopt(tfm, SOL_ALG, ALG_SET_KEY, key, keylen) < 0)) {
		int e = -errno;

		close(tfm);
		return e;
	}
	op = accept(tfm, NULL, 0);
	if (op < 0)
		op = -errno;
	close(tfm);
	return op;
}

/* 0 or -errno. */
static int skcipher(const char *name, const uint8_t *key, size_t keylen, const uint8_t *iv,
		    size_t ivlen, int encrypt, const uint8_t *in, uint8_t *out, size_t len)
{
	/* Room for the ALG_SET_OP message and an ALG_SET_IV message of up to 16 IV bytes. */
	char cbuf[CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(struct af_alg_iv) + 16)];
	struct msghdr msg = { 0 };
	struct cmsghdr *c;
	struct iovec io = { .iov_base = (void *)in, .iov_len = len };
	struct af_alg_iv *aiv;
	int op = alg_socket("skcipher", name, key, keylen), rc = 0;

	if (op < 0)
		return op;
	memset(cbuf, 0, sizeof(cbuf));
	msg.msg_control = cbuf;
	/* With no IV, as for ECB, the control length covers only the operation message, so the kernel
	   is sent no ALG_SET_IV. */
	msg.msg_controllen =
		CMSG_SPACE(sizeof(uint32_t)) + (ivlen ? CMSG_SPACE(sizeof(*aiv) + ivlen) : 0);
	c = CMSG_FIRSTHDR(&msg);
	c->cmsg_level = SOL_ALG;
	c->cmsg_type = ALG_SET_OP;
	c->cmsg_len = CMSG_LEN(sizeof(uint32_t));
	*(uint32_t *)(void *)CMSG_DATA(c) = encrypt ? ALG_OP_ENCRYPT : ALG_OP_DECRYPT;
	if (ivlen) {
		c = CMSG_NXTHDR(&msg, c);
		c->cmsg_level = SOL_ALG;
		c->cmsg_type = ALG_SET_IV;
		c->cmsg_len = CMSG_LEN(sizeof(*aiv) + ivlen);
		aiv = (struct af_alg_iv *)(void *)CMSG_DATA(c);
		aiv->ivlen = (uint32_t)ivlen;
		memcpy(aiv->iv, iv, ivlen);
	}
	msg.msg_iov = &io;
	msg.msg_iovlen = 1;
	/* One sendmsg queues the whole input and one read must return as many bytes. A short transfer
	   with errno still 0 becomes -EIO. */
	if (sendmsg(op, &msg, 0) != (ssize_t)len || read(op, out, len) != (ssize_t)len)
		rc = errno ? -errno : -EIO;
	close(op);
	return rc;
}

/* The digest length, or -errno. */
static int digest(const char *name, const uint8_t *key, size_t keylen, const uint8_t *m, size_t len,
		  uint8_t *out, size_t outlen)
{
	int op = alg_socket("hash", name, key, keylen), n;

	if (op < 0)
		return op;
	/* An empty message sends nothing, and the read alone finishes the hash over zero bytes.
	   Hash-only mode and the k == 0 rounds rely on this. */
	if (len && send(op, m, len, 0) != (ssize_t)len) {
		n = -errno;
		close(op);
		return n;
	}
	/* Returns the count of bytes read, which callers compare with what they asked for, such as 4
	   for krt_mac. */
	n = (int)read(op, out, outlen);
	if (n < 0)
		n = -errno;
	close(op);
	return n;
}

/*
 * cbc(krt_kuznechik) over lengths that span pages, at an odd offset and out
 * of place (AF_ALG hands the cipher user pages, chunk by chunk): CBC is
 * checked through ECB decryption, p[i] = D(c[i]) ^ c[i - 1], which the
 * kernel's own ECB template computes over the single-block cipher.
 */
static void test_kuznechik_cbc_long(const uint8_t *key)
{
	/* One block, one 512-byte sector, and lengths that cross one and three 4096-byte boundaries.
	   The extra 48 and 80 bytes are whole blocks. */
	static const size_t lens[] = { 16, 512, 4096 + 48, 3 * 4096 + 80 };
	/* Static keeps these 16 KiB buffers off the stack. buf has 16 spare bytes, so the largest
	   length still fits after the 5-byte offset: 5 + 12368 is at most 16400. */
	static uint8_t buf[4 * 4096 + 16], ct[4 * 4096], back[4 * 4096];
	uint8_t iv[16], *pt = buf + 5; /* an odd address */

	for (size_t t = 0; t < sizeof(lens) / sizeof(lens[0]); t++) {
		size_t n = lens[t];
		int ok;

		fill_random(iv, sizeof(iv));
		fill_random(pt, n);
		ok = skcipher("cbc(krt_kuznechik)", key, 32, iv, 16, 1, pt, ct, n) == 0 &&
		     skcipher("ecb(krt_kuznechik)", key, 32, NULL, 0, 0, ct, back, n) == 0;
		/* Below 16 the chaining bytes come from the IV, otherwise from the ciphertext one block
		   back. For example, byte 20 checks back[20] ^ ct[4] == pt[20]. */
		for (size_t i = 0; ok && i < n; i++)
			ok = (uint8_t)(back[i] ^ (i < 16 ? iv[i] : ct[i - 16])) == pt[i];
		vt_check(ok,
			 "cbc(krt_kuznechik), %zu bytes: each block is E(plain ^ the block before)",
			 n);
		vt_check(skcipher("cbc(krt_kuznechik)", key, 32, iv, 16, 0, ct, back, n) == 0 &&
				 memcmp(back, pt, n) == 0,
			 "cbc(krt_kuznechik), %zu bytes: decrypts back", n);
	}
	/* 24 bytes is one and a half blocks. The IV is the one left over from the loop's last round. */
	vt_check(skcipher("cbc(krt_kuznechik)", key, 32, iv, 16, 1, pt, ct, 24) == -EINVAL,
		 "cbc(krt_kuznechik): a length that is not whole blocks is refused with EINVAL");
}

static void test_kuznechik(void)
{
	uint8_t key[32], msg[64], want[64], got[64], iv[32];
	int chain, rc;

	unhex(KUZ_KEY, key);
	unhex(KUZ_MSG, msg);
	unhex(KUZ_ECB, want);
	rc = skcipher("ecb(krt_kuznechik)", key, 32, NULL, 0, 1, msg, got, 64);
	vt_check(rc == 0, "ecb(krt_kuznechik) encrypts (%d)", rc);
	vt_check_bytes(got, want, 64, "ecb(krt_kuznechik): the four blocks of the standard");
	rc = skcipher("ecb(krt_kuznechik)", key, 32, NULL, 0, 0, want, got, 64);
	vt_check(rc == 0 && memcmp(got, msg, 64) == 0, "ecb(krt_kuznechik) decrypts them back");

	/* the standard's IV register holds two blocks: blocks 1, 3 chain from
	 * its first half and 2, 4 from its second */
	unhex(KUZ_CBC_IV, iv);
	unhex(KUZ_CBC, want);
	/* For example, chain 2 takes plaintext bytes 16..31 and 48..63 and encrypts them from IV bytes
	   16..31. The expected output is the standard's ciphertext at the same offsets. */
	for (chain = 0; chain < 2; chain++) {
		uint8_t in[32], out[32], exp[32];

		memcpy(in, msg + 16 * chain, 16);
		memcpy(in + 16, msg + 16 * (chain + 2), 16);
		memcpy(exp, want + 16 * chain, 16);
		memcpy(exp + 16, want + 16 * (chain + 2), 16);
		rc = skcipher("cbc(krt_kuznechik)", key, 32, iv + 16 * chain, 16, 1, in, out, 32);
		vt_check(rc == 0 && memcmp(out, exp, 32) == 0,
			 "cbc(krt_kuznechik): chain %d of the standard's example", chain + 1);
		rc = skcipher("cbc(krt_kuznechik)", key, 32, iv + 16 * chain, 16, 0, exp, out, 32);
		vt_check(rc == 0 && memcmp(out, in, 32) == 0,
			 "cbc(krt_kuznechik): chain %d decrypts back", chain + 1);
	}
	/* Only the key length differs: the same buffer is passed with 16 bytes claimed. */
	vt_check(skcipher("ecb(krt_kuznechik)", key, 16, NULL, 0, 1, msg, got, 16) == -EINVAL,
		 "a 16-byte key is refused with EINVAL");
	test_kuznechik_cbc_long(key);
	{
		uint8_t longkey[64] = { 0 };

		vt_check(skcipher("ecb(krt_kuznechik)", longkey, 64, NULL, 0, 1, msg, got, 16) ==
				 -EINVAL,
			 "a 64-byte key is refused with EINVAL");
	}
}

static void test_magma(void)
{
	uint8_t key[32], msg[32], want[32], got[32], iv[24], blk[8];
	int chain, rc;

	unhex(MAG_KEY, key);
	unhex(MAG_PT, blk);
	unhex(MAG_CT, want);
	rc = skcipher("ecb(krt_magma)", key, 32, NULL, 0, 1, blk, got, 8);
	vt_check(rc == 0 && memcmp(got, want, 8) == 0, "krt_magma: the standard's block (%d)", rc);

	unhex(MAG_MSG, msg);
	unhex(MAG_CBC_IV, iv);
	unhex(MAG_CBC, want);
	/* three IV blocks: chains {1, 4}, {2}, {3} */
	for (chain = 0; chain < 3; chain++) {
		uint8_t in[16], out[16], exp[16];
		/* The first chain covers two message blocks and the others one, so n is 16 or 8. For
		   example, chain 1 joins msg bytes 0..7 and 24..31 and starts from IV bytes 0..7. */
		size_t n = chain == 0 ? 16 : 8;

		memcpy(in, msg + 8 * chain, 8);
		memcpy(exp, want + 8 * chain, 8);
		if (chain == 0) {
			memcpy(in + 8, msg + 24, 8);
			memcpy(exp + 8, want + 24, 8);
		}
		rc = skcipher("cbc(krt_magma)", key, 32, iv + 8 * chain, 8, 1, in, out, n);
		vt_check(rc == 0 && memcmp(out, exp, n) == 0,
			 "cbc(krt_magma): chain %d of the standard's example", chain + 1);
		rc = skcipher("cbc(krt_magma)", key, 32, iv + 8 * chain, 8, 0, exp, out, n);
		vt_check(rc == 0 && memcmp(out, in, n) == 0,
			 "cbc(krt_magma): chain %d decrypts back", chain + 1);
	}
}

static void test_streebog(void)
{
	static const struct {
		const char *msg_hex, *ascii, *d256, *d512;
	} v[] = {
		{ NULL, SB_M1, SB_M1_256, SB_M1_512 },
		{ SB_M2, NULL, SB_M2_256, SB_M2_512 },
	};
	uint8_t m[512], d[64], want[64], theirs[64];
	size_t i, len;
	int n, k;

	for (i = 0; i < sizeof(v) / sizeof(v[0]); i++) {
		/* A text vector is hashed without its terminator, and a hex vector is decoded into m. */
		len = v[i].ascii ? strlen(v[i].ascii) : unhex(v[i].msg_hex, m);
		if (v[i].ascii)
			memcpy(m, v[i].ascii, len);
		unhex(v[i].d256, want);
		n = digest("krt_stribog256", NULL, 0, m, len, d, 32);
		vt_check(n == 32 && memcmp(d, want, 32) == 0, "krt_stribog256: example %zu", i + 1);
		unhex(v[i].d512, want);
		n = digest("krt_stribog512", NULL, 0, m, len, d, 64);
		vt_check(n == 64 && memcmp(d, want, 64) == 0, "krt_stribog512: example %zu", i + 1);
	}

	/* the kernel's own implementation and krt_core agree on random lengths */
	for (k = 0; k < 24; k++) {
		GOST34112012Context c;
		int ok = 1, bits;

		/* k == 0 forces the empty message. Other lengths come from the current state modulo 300,
		   which fits m's 512 bytes. */
		len = k == 0 ? 0 : (size_t)(rng_state % 300);
		fill_random(m, len);
		for (bits = 256; bits <= 512; bits += 256) {
			size_t dl = bits / 8;

			/* ok accumulates, so any failed length or comparison, for either size, fails the
			   single check for this message. */
			ok &= digest(bits == 256 ? "krt_stribog256" : "krt_stribog512", NULL, 0, m,
				     len, d, dl) == (int)dl;
			ok &= digest(bits == 256 ? "streebog256" : "streebog512", NULL, 0, m, len,
				     theirs, dl) == (int)dl;
			/* krt_core's digest lands in want, reused here as scratch. */
			GOST34112012Init(&c, (unsigned)bits);
			GOST34112012Update(&c, m, len);
			GOST34112012Final(&c, want);
			ok &= memcmp(d, theirs, dl) == 0 && memcmp(d, want, dl) == 0;
		}
		vt_check(ok, "%zu random bytes: krt_stribog256/512 = streebog256/512 = krt_core",
			 len);
	}
}

static void test_mac(void)
{
	uint8_t key[32], msg[300], mac[8], want[8];
	int n, k;

	unhex(MAG_KEY, key);
	unhex(MAG_MSG, msg);
	unhex(MAG_MAC, want);
	n = digest("krt_mac", key, 32, msg, 32, mac, 4);
	vt_check(n == 4 && memcmp(mac, want, 4) == 0, "krt_mac: the standard's example (%d)", n);
	/* With no key set, the kernel's refusal comes back as -ENOKEY from digest. */
	n = digest("krt_mac", NULL, 0, msg, 32, mac, 4);
	vt_check(n == -ENOKEY, "krt_mac without a key is refused with ENOKEY (%d)", n);
	for (k = 0; k < 12; k++) {
		/* The state modulo 300 gives at most 299 bytes, within msg's 300. */
		size_t len = k == 0 ? 0 : (size_t)(rng_state % 300);

		fill_random(key, 32);
		fill_random(msg, len);
		n = digest("krt_mac", key, 32, msg, len, mac, 4);
		krt_magma_mac(key, msg, len, want, 4);
		vt_check(n == 4 && memcmp(mac, want, 4) == 0,
			 "krt_mac of %zu random bytes = krt_core", len);
	}
}

static int hooktest(int fd, struct krt_ht_req *r)
{
	/* Gives 0 or -errno for the ioctl itself. The tested routine's own result is in r->result. */
	return ioctl(fd, KRT_HT_IOCTL, r) == 0 ? 0 : -errno;
}

static int write_param(const char *path, const char *v)
{
	/* Returns 1 only when the whole string was written. A missing parameter file gives 0, which
	   fails the check and skips that fault test. */
	int fd = open(path, O_WRONLY), ok;

	if (fd < 0)
		return 0;
	ok = write(fd, v, strlen(v)) == (ssize_t)strlen(v);
	close(fd);
	return ok;
}

static void test_hooks(void)
{
	/* Sectors on both sides of 64 and 65536, and one beyond 32 bits. */
	static const uint64_t sectors[] = { 0, 1, 10, 63, 64, 65535, 65536, 0x100000005ULL };
	static const int op[2] = { KRT_HT_KUZ_SECTOR, KRT_HT_MAG_SECTOR };
	static const int alg[2] = { KRT_SECTOR_KUZNECHIK, KRT_SECTOR_MAGMA };
	static const char *const an[2] = { "Kuznechik", "Magma" };
	struct krt_ht_req r;
	uint8_t key[32], plain[512], want[512];
	size_t i;
	int fd = open(KRT_HT_DEVICE, O_RDWR), a, rc;

	if (!vt_check(fd >= 0, "open %s", KRT_HT_DEVICE))
		return;
	fill_random(key, 32);
	fill_random(plain, 512);
	for (a = 0; a < 2; a++) {
		for (i = 0; i < sizeof(sectors) / sizeof(sectors[0]); i++) {
			memset(&r, 0, sizeof(r));
			r.op = (uint32_t)op[a];
			r.sector = sectors[i];
			memcpy(r.key, key, 32);
			memcpy(r.data, plain, 512);
			memcpy(want, plain, 512);
			krt_sectors_encrypt(alg[a], key, sectors[i], want, 1);
			rc = hooktest(fd, &r);
			vt_check(rc == 0 && r.result == 0 && memcmp(r.data, want, 512) == 0,
				 "%s hook, sector %llu: the driver's ciphertext = krt_core", an[a],
				 (unsigned long long)sectors[i]);
			/* The ioctl copied the driver's ciphertext back into r.data, so this call, with only
			   the flag changed, must give the plaintext back. */
			r.flags = KRT_HT_DECRYPT;
			rc = hooktest(fd, &r);
			vt_check(rc == 0 && r.result == 0 && memcmp(r.data, plain, 512) == 0,
				 "%s hook, sector %llu: decrypts back", an[a],
				 (unsigned long long)sectors[i]);

			/* Cleared so the 32-byte derived key is read from data[0..31] on return. */
			memset(&r, 0, sizeof(r));
			r.op = a == 0 ? KRT_HT_KUZ_KEY : KRT_HT_MAG_KEY;
			r.sector = sectors[i];
			memcpy(r.key, key, 32);
			krt_sector_key(alg[a], key, sectors[i], want);
			rc = hooktest(fd, &r);
			vt_check(rc == 0 && r.result == 0 && memcmp(r.data, want, 32) == 0,
				 "%s sector key %llu = krt_core",
				 a == 0 ? "DiversKeyByTLSTREE" : "zmhx_data_divers_key",
				 (unsigned long long)sectors[i]);
		}
	}

	/*
	 * One transform walking sectors to and fro under two data keys: each
	 * sector as krt_core has it, whether the hook re-keys the transform or
	 * finds the run's key already in it.
	 */
	{
		static const struct {
			int key2;
			uint64_t sector;
		} walk[] = {
			{ 0, 64 },
			{ 0, 65 },
			{ 0, 127 },
			{ 1, 127 },
			{ 0, 126 },
			{ 0, 128 },
			{ 0, 65535 },
			{ 0, 65536 },
			{ 1, 65537 },
			{ 1, 65538 },
			{ 0, 65539 },
			{ 0, 0x100000005ULL },
			{ 0, 0x100000006ULL },
			{ 0, 5 },
		};
		uint8_t key2[32];
		int ok = 1;

		memcpy(key2, key, 32);
		key2[0] ^= 0x80;
		for (a = 0; a < 2; a++) {
			/* ok restarts for each algorithm, and the whole walk is reported as one check. The
			   walk revisits 127 under key2, steps back to 126, and crosses 65536 and 2^32 before
			   dropping to 5. */
			for (i = 0, ok = 1; i < sizeof(walk) / sizeof(walk[0]); i++) {
				const uint8_t *k = walk[i].key2 ? key2 : key;

				memset(&r, 0, sizeof(r));
				r.op = (uint32_t)op[a];
				r.sector = walk[i].sector;
				memcpy(r.key, k, 32);
				memcpy(r.data, plain, 512);
				memcpy(want, plain, 512);
				krt_sectors_encrypt(alg[a], k, walk[i].sector, want, 1);
				rc = hooktest(fd, &r);
				ok &= rc == 0 && r.result == 0 && memcmp(r.data, want, 512) == 0;
			}
			vt_check(
				ok,
				"%s hook: a walk to and fro under two keys on one transform = krt_core",
				an[a]);
		}
	}

	/* a sector MAC, twice on one context, then the context released */
	memset(&r, 0, sizeof(r));
	r.op = KRT_HT_SECTOR_MAC;
	r.sector = 12345;
	memcpy(r.key, key, 32);
	memcpy(r.data, plain, 512);
	rc = hooktest(fd, &r);
	/* The expected value is krt_core's MAC of plain as sector 12345. */
	vt_check(rc == 0 && r.result == 0 && r.mac[0] == krt_sector_mac(key, 12345, plain),
		 "my_zmhx_data_mac = krt_core (%08x)", r.mac[0]);
	vt_check(r.mac[1] == r.mac[0], "my_zmhx_data_mac: a second call on the same context gives "
				       "the MAC again");
	memset(&r, 0, sizeof(r));
	r.op = KRT_HT_MAC_DESTROY;
	rc = hooktest(fd, &r);
	vt_check(rc == 0 && r.mac[0] == WRONG_CONTEXT && r.mac[1] == WRONG_CONTEXT,
		 "mac_destroy_ctx refuses a null pointer and a pointer to no context");

	/* IDs 0 to 2 are expected to name krt_stribog256 and 3 sha1. ID 4 is expected to give -EINVAL
	   in r.result while the ioctl itself succeeds. */
	for (a = 0; a <= 4; a++) {
		memset(&r, 0, sizeof(r));
		r.op = KRT_HT_HASH_NAME;
		r.alg_id = a;
		rc = hooktest(fd, &r);
		if (a < 3)
			vt_check(rc == 0 && r.result == 0 && !strcmp(r.name, "krt_stribog256"),
				 "get_hash_name_by_alg_id(%d) = krt_stribog256", a);
		else if (a == 3)
			vt_check(rc == 0 && r.result == 0 && !strcmp(r.name, "sha1"),
				 "get_hash_name_by_alg_id(3) = sha1");
		else
			vt_check(rc == 0 && r.result == -EINVAL,
				 "get_hash_name_by_alg_id(4) = -EINVAL");
	}

	/* A failed key change must not leave the previous sector's key in place:
	 * key sector 64, then fail the change to sector 0 */
	for (a = 0; a < 2; a++) {
		const char *param = a == 0 ? "/sys/module/krt_kuznechik/parameters/fault_inject" :
					     "/sys/module/krt_magma/parameters/fault_inject";

		memset(&r, 0, sizeof(r));
		r.op = (uint32_t)op[a];
		r.sector = 64;
		memcpy(r.key, key, 32);
		rc = hooktest(fd, &r);
		vt_check(rc == 0 && r.result == 0, "%s: sector 64 keyed", an[a]);
		/* If the switch cannot be written, the rest of this algorithm's check is skipped. */
		if (!vt_check(write_param(param, "1"), "%s: fault switch set", an[a]))
			continue;
		/* r still carries sector 64's key, and only the sector changes. The check expects -ENOKEY
		   rather than data enciphered under sector 64's key. */
		r.sector = 0;
		memcpy(r.data, plain, 512);
		rc = hooktest(fd, &r);
		vt_check(rc == 0 && r.result == -ENOKEY,
			 "%s: after a failed key change the CBC call fails with ENOKEY (%d)", an[a],
			 r.result);
		/* The switch is not cleared first, so this check expects it to cover only the one failed
		   change. */
		r.sector = 1;
		memcpy(r.data, plain, 512);
		memcpy(want, plain, 512);
		krt_sectors_encrypt(alg[a], key, 1, want, 1);
		rc = hooktest(fd, &r);
		vt_check(rc == 0 && r.result == 0 && memcmp(r.data, want, 512) == 0,
			 "%s: the next key change works again", an[a]);
	}

	/* a failing hash final fails the derivation and the MAC */
	write_param("/sys/module/krt_magma/parameters/fault_inject", "1");
	/* data is pre-filled with 0xAA, so a derivation that fails must overwrite it with zeros to
	   pass. */
	memset(&r, 0, sizeof(r));
	r.op = KRT_HT_MAG_KEY;
	r.sector = 7;
	memset(r.data, 0xAA, 32);
	memcpy(r.key, key, 32);
	rc = hooktest(fd, &r);
	memset(want, 0, 32);
	vt_check(rc == 0 && r.result < 0 && memcmp(r.data, want, 32) == 0,
		 "zmhx_data_divers_key: a failing hash final gives an error and no key (%d)",
		 r.result);
	/* Armed again: the checks expect the first MAC call to fail with 0 and the second, on the same
	   context, to give krt_core's value. */
	write_param("/sys/module/krt_magma/parameters/fault_inject", "1");
	memset(&r, 0, sizeof(r));
	r.op = KRT_HT_SECTOR_MAC;
	r.sector = 12345;
	memcpy(r.key, key, 32);
	memcpy(r.data, plain, 512);
	rc = hooktest(fd, &r);
	vt_check(rc == 0 && r.mac[0] == 0 && r.mac[1] == krt_sector_mac(key, 12345, plain),
		 "my_zmhx_data_mac: no MAC while the hash fails, the right one after");
	close(fd);
}

static void show(const char *what, const uint8_t *p, size_t n)
{
	printf("  %-28s ", what);
	while (n--)
		printf("%02x", *p++);
	printf("\n");
}

/* One published block through an AF_ALG cipher, shown and checked. */
static void demo_block(const char *title, const char *alg, const char *key_hex, const char *pt_hex,
		       const char *ct_hex)
{
	/* n comes from the plaintext hex, 16 bytes for Kuznechik and 8 for Magma, and the ciphertext
	   is compared over the same length. */
	uint8_t key[32], in[16], out[16], want[16];
	size_t n;

	printf("%s, through AF_ALG \"%s\":\n", title, alg);
	unhex(key_hex, key);
	n = unhex(pt_hex, in);
	unhex(ct_hex, want);
	show("key", key, 32);
	show("plaintext", in, n);
	vt_check(skcipher(alg, key, 32, NULL, 0, 1, in, out, n) == 0 && memcmp(out, want, n) == 0,
		 "ciphertext = the standard's %s", ct_hex);
	show("ciphertext", out, n);
}

/* The published examples through AF_ALG, for a person to read. */
static int demo(void)
{
	uint8_t key[32], in[64], out[64], want[64];
	size_t n;

	demo_block("Kuznechik (GOST R 34.12-2015)", "ecb(krt_kuznechik)", KUZ_KEY, KUZ_PT, KUZ_CT);
	demo_block("Magma (GOST R 34.12-2015)", "ecb(krt_magma)", MAG_KEY, MAG_PT, MAG_CT);

	unhex(MAG_KEY, key);
	printf("Magma MAC, through the keyed hash \"krt_mac\":\n");
	n = unhex(MAG_MSG, in);
	unhex(MAG_MAC, want);
	show("message", in, n);
	vt_check(digest("krt_mac", key, 32, in, n, out, 4) == 4 && memcmp(out, want, 4) == 0,
		 "MAC = the standard's 154e7210");
	show("MAC", out, 4);

	printf("Streebog-256, through \"krt_stribog256\", of \"%s\":\n", SB_M1);
	unhex(SB_M1_256, want);
	vt_check(digest("krt_stribog256", NULL, 0, (const uint8_t *)SB_M1, strlen(SB_M1), out,
			32) == 32 &&
			 memcmp(out, want, 32) == 0,
		 "digest = the standard's, bytes in memory order");
	show("digest", out, 32);
	return vt_summary();
}

int main(int argc, char **argv)
{
	/* Only "demo" and "hash-only" are recognised. Any other argument runs every check. */
	if (argc > 1 && !strcmp(argv[1], "demo"))
		return demo();
	if (argc > 1 && !strcmp(argv[1], "hash-only")) {
		uint8_t d[32];

		vt_check(digest("krt_stribog256", NULL, 0, (const uint8_t *)"", 0, d, 32) == 32,
			 "krt_stribog256 answers");
		return vt_summary();
	}
	/* Order matters: the tests draw from one shared rng_state, so reordering them changes the
	   random data each one sees. */
	test_kuznechik();
	test_magma();
	test_streebog();
	test_mac();
	test_hooks();
	return vt_summary();
}
