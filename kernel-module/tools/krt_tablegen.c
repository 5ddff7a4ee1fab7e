/*
 * The published constants of GOST R 34.12-2015 and GOST R 34.11-2012, and the
 * arithmetic that turns them into the tables the ciphers and the hash look
 * up.  Byte orders follow the code that uses the tables: a Kuznechik block is
 * kept as the standard writes it (byte 0 is its a15), a Streebog state as
 * eight little-endian words, least significant first.
 */
#include "krt_tablegen.h"

#include <string.h>

/* The 256-entry substitution is shared by both generators. Kuznechik copies and inverts it, and
   Streebog's ax tables substitute through it. */
static const uint8_t kPi[256] = {
	252, 238, 221, 17,  207, 110, 49,  22,	251, 196, 250, 218, 35,	 197, 4,   77,	233, 119,
	240, 219, 147, 46,  153, 186, 23,  54,	241, 187, 20,  205, 95,	 193, 249, 24,	101, 90,
	226, 92,  239, 33,  129, 28,  60,  66,	139, 1,	  142, 79,  5,	 132, 2,   174, 227, 106,
	143, 160, 6,   11,  237, 152, 127, 212, 211, 31,  235, 52,  44,	 81,  234, 200, 72,  171,
	242, 42,  104, 162, 253, 58,  206, 204, 181, 112, 14,  86,  8,	 12,  118, 18,	191, 114,
	19,  71,  156, 183, 93,	 135, 21,  161, 150, 41,  16,  123, 154, 199, 243, 145, 120, 111,
	157, 158, 178, 177, 50,	 117, 25,  61,	255, 53,  138, 126, 109, 84,  198, 128, 195, 189,
	13,  87,  223, 245, 36,	 169, 62,  168, 67,  201, 215, 121, 214, 246, 124, 34,	185, 3,
	224, 15,  236, 222, 122, 148, 176, 188, 220, 232, 40,  80,  78,	 51,  10,  74,	167, 151,
	96,  115, 30,  0,   98,	 68,  26,  184, 56,  130, 100, 159, 38,	 65,  173, 69,	70,  146,
	39,  94,  85,  47,  140, 163, 165, 125, 105, 213, 149, 59,  7,	 88,  179, 64,	134, 172,
	29,  247, 48,  55,  107, 228, 136, 217, 231, 137, 225, 27,  131, 73,  76,  63,	248, 254,
	141, 83,  170, 144, 202, 216, 133, 97,	32,  113, 103, 164, 45,	 43,  9,   91,	203, 155,
	37,  208, 190, 229, 108, 82,  89,  166, 116, 210, 230, 244, 180, 192, 209, 102, 175, 194,
	57,  75,  99,  182,
};

/* Coefficients of the linear map l, for block bytes 0 (a15) to 15 (a0). */
static const uint8_t kLinear[16] = {
	148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1,
};

/* The 64 rows of the Streebog matrix A, A[0] acting on the top bit. */
static const uint64_t kA[64] = {
	0x8e20faa72ba0b470ULL, 0x47107ddd9b505a38ULL, 0xad08b0e0c3282d1cULL, 0xd8045870ef14980eULL,
	0x6c022c38f90a4c07ULL, 0x3601161cf205268dULL, 0x1b8e0b0e798c13c8ULL, 0x83478b07b2468764ULL,
	0xa011d380818e8f40ULL, 0x5086e740ce47c920ULL, 0x2843fd2067adea10ULL, 0x14aff010bdd87508ULL,
	0x0ad97808d06cb404ULL, 0x05e23c0468365a02ULL, 0x8c711e02341b2d01ULL, 0x46b60f011a83988eULL,
	0x90dab52a387ae76fULL, 0x486dd4151c3dfdb9ULL, 0x24b86a840e90f0d2ULL, 0x125c354207487869ULL,
	0x092e94218d243cbaULL, 0x8a174a9ec8121e5dULL, 0x4585254f64090fa0ULL, 0xaccc9ca9328a8950ULL,
	0x9d4df05d5f661451ULL, 0xc0a878a0a1330aa6ULL, 0x60543c50de970553ULL, 0x302a1e286fc58ca7ULL,
	0x18150f14b9ec46ddULL, 0x0c84890ad27623e0ULL, 0x0642ca05693b9f70ULL, 0x0321658cba93c138ULL,
	0x86275df09ce8aaa8ULL, 0x439da0784e745554ULL, 0xafc0503c273aa42aULL, 0xd960281e9d1d5215ULL,
	0xe230140fc0802984ULL, 0x71180a8960409a42ULL, 0xb60c05ca30204d21ULL, 0x5b068c651810a89eULL,
	0x456c34887a3805b9ULL, 0xac361a443d1c8cd2ULL, 0x561b0d22900e4669ULL, 0x2b838811480723baULL,
	0x9bcf4486248d9f5dULL, 0xc3e9224312c8c1a0ULL, 0xeffa11af0964ee50ULL, 0xf97d86d98a327728ULL,
	0xe4fa2054a80b329cULL, 0x727d102a548b194eULL, 0x39b008152acb8227ULL, 0x9258048415eb419dULL,
	0x492c024284fbaec0ULL, 0xaa16012142f35760ULL, 0x550b8e9e21f7a530ULL, 0xa48b474f9ef5dc18ULL,
	0x70a6a56e2440598eULL, 0x3853dc371220a247ULL, 0x1ca76e95091051adULL, 0x0edd37c48a08a6d8ULL,
	0x07e095624504536cULL, 0x8d70c431ac02a736ULL, 0xc83862965601dd1bULL, 0x641c314b2b8ee083ULL,
};

/* The iteration constants C1 to C12 as the standard prints them, most
 * significant digit first. */
static const char *const kC[12] = {
	"b1085bda1ecadae9ebcb2f81c0657c1f2f6a76432e45d016714eb88d7585c4fc"
	"4b7ce09192676901a2422a08a460d31505767436cc744d23dd806559f2a64507",
	"6fa3b58aa99d2f1a4fe39d460f70b5d7f3feea720a232b9861d55e0f16b50131"
	"9ab5176b12d699585cb561c2db0aa7ca55dda21bd7cbcd56e679047021b19bb7",
	"f574dcac2bce2fc70a39fc286a3d843506f15e5f529c1f8bf2ea7514b1297b7b"
	"d3e20fe490359eb1c1c93a376062db09c2b6f443867adb31991e96f50aba0ab2",
	"ef1fdfb3e81566d2f948e1a05d71e4dd488e857e335c3c7d9d721cad685e353f"
	"a9d72c82ed03d675d8b71333935203be3453eaa193e837f1220cbebc84e3d12e",
	"4bea6bacad4747999a3f410c6ca923637f151c1f1686104a359e35d7800fffbd"
	"bfcd1747253af5a3dfff00b723271a167a56a27ea9ea63f5601758fd7c6cfe57",
	"ae4faeae1d3ad3d96fa4c33b7a3039c02d66c4f95142a46c187f9ab49af08ec6"
	"cffaa6b71c9ab7b40af21f66c2bec6b6bf71c57236904f35fa68407a46647d6e",
	"f4c70e16eeaac5ec51ac86febf240954399ec6c7e6bf87c9d3473e33197a93c9"
	"0992abc52d822c3706476983284a05043517454ca23c4af38886564d3a14d493",
	"9b1f5b424d93c9a703e7aa020c6e41414eb7f8719c36de1e89b4443b4ddbc49a"
	"f4892bcb929b069069d18d2bd1a5c42f36acc2355951a8d9a47f0dd4bf02e71e",
	"378f5a541631229b944c9ad8ec165fde3a7d3a1b258942243cd955b7e00d0984"
	"800a440bdbb2ceb17b2b8a9aa6079c540e38dc92cb1f2a607261445183235adb",
	"abbedea680056f52382ae548b2e4f3f38941e71cff8a78db1fffe18a1b336103"
	"9fe76702af69334b7a1e6c303b7652f43698fad1153bb6c374b4c7fb98459ced",
	"7bcd9ed0efc889fb3002c6cd635afe94d8fa6bbbebab076120018021148466798"
	"a1d71efea48b9caefbacd1d7d476e98dea2594ac06fd85d6bcaa4cd81f32d1b",
	"378ee767f11631bad21380b00449b17acda43c32bcdf1d77f82012d430219f9b"
	"5d80ef9d1891cc86e71da4aa88e12852faf417d5d9b21b9948bc924af11bd720",
};

/* The substitutions pi'0 to pi'7 of the 64-bit cipher. */
static const uint8_t kMagmaPi[8][16] = {
	{ 12, 4, 6, 2, 10, 5, 11, 9, 14, 8, 13, 7, 0, 3, 15, 1 },
	{ 6, 8, 2, 3, 9, 10, 5, 12, 1, 14, 4, 7, 11, 13, 0, 15 },
	{ 11, 3, 5, 8, 2, 15, 10, 13, 14, 1, 7, 4, 12, 9, 6, 0 },
	{ 12, 8, 2, 1, 13, 4, 15, 6, 7, 0, 10, 5, 3, 14, 9, 11 },
	{ 7, 15, 5, 10, 8, 1, 6, 13, 0, 9, 3, 14, 11, 4, 2, 12 },
	{ 5, 13, 15, 6, 9, 2, 12, 10, 11, 7, 8, 1, 4, 3, 14, 0 },
	{ 8, 14, 2, 5, 6, 9, 1, 12, 15, 4, 11, 0, 13, 10, 3, 7 },
	{ 1, 7, 14, 13, 0, 5, 8, 3, 4, 15, 10, 6, 9, 12, 11, 2 },
};

/* GF(2^8) with x^8 + x^7 + x^6 + x + 1. */
static uint8_t gf_mul(uint8_t a, uint8_t b)
{
	/* Shift-and-add multiply. When a's top bit shifts out, 0xC3, the polynomial's low terms
	   x^7+x^6+x+1, folds it back. For example, gf_mul(0x80, 2): a becomes 0x00 ^ 0xC3 and r ends
	   as 0xC3. */
	uint8_t r = 0;

	while (b) {
		if (b & 1)
			r ^= a;
		a = (uint8_t)((a << 1) ^ ((a & 0x80) ? 0xC3 : 0));
		b >>= 1;
	}
	return r;
}

/* l is taken over all 16 bytes in their current places. The block then shifts one byte toward
   index 15, and l enters byte 0. */
static void kuz_r(uint8_t b[16])
{
	uint8_t l = 0;
	int i;

	for (i = 0; i < 16; i++)
		l ^= gf_mul(b[i], kLinear[i]);
	memmove(b + 1, b, 15);
	b[0] = l;
}

/* The shift-back puts the 15 kept bytes back in b[0..14]. Because kLinear[15] is 1, XORing their
   weighted sum out of l leaves exactly the byte that kuz_r dropped. */
static void kuz_r_inv(uint8_t b[16])
{
	uint8_t l = b[0];
	int i;

	memmove(b, b + 1, 15);
	b[15] = 0;
	for (i = 0; i < 15; i++)
		l ^= gf_mul(b[i], kLinear[i]);
	b[15] = l;
}

/* Sixteen R steps make the full linear map L, and kuz_l_inv undoes them one at a time. */
static void kuz_l(uint8_t b[16])
{
	int i;

	for (i = 0; i < 16; i++)
		kuz_r(b);
}

static void kuz_l_inv(uint8_t b[16])
{
	int i;

	for (i = 0; i < 16; i++)
		kuz_r_inv(b);
}

/* Reads 8 bytes in host byte order through memcpy, so p need not be aligned. */
static uint64_t half(const uint8_t *p)
{
	uint64_t v;

	memcpy(&v, p, sizeof(v));
	return v;
}

int krt_gen_kuznechik_tables(struct krt_gen_kuznechik *t)
{
	uint8_t seen[256] = { 0 };
	uint8_t b[16];
	int i, p, v;

	memcpy(t->pi, kPi, sizeof(kPi));
	for (i = 0; i < 256; i++) {
		/* A repeated value means kPi is not a permutation, and the function returns -1. Passing
		   this loop also ensures every inv_pi entry is written. */
		if (seen[kPi[i]]++)
			return -1;
		t->inv_pi[kPi[i]] = (uint8_t)i;
	}
	/* Constant i is L applied to the block holding i + 1 in byte 15 (a0). For example, i = 0 sets
	   that byte to 1. */
	for (i = 0; i < 32; i++) {
		memset(b, 0, sizeof(b));
		b[15] = (uint8_t)(i + 1);
		kuz_l(b);
		t->rc_left[i] = half(b);
		t->rc_right[i] = half(b + 8);
	}
	/* Each entry is L of a block holding pi(v) at position p and zeros elsewhere. L is linear over
	   XOR, so the transform of a whole block is the XOR of 16 such entries. The inverse tables do
	   the same with inv_pi and L^-1. */
	for (p = 0; p < 16; p++) {
		for (v = 0; v < 256; v++) {
			memset(b, 0, sizeof(b));
			b[p] = kPi[v];
			kuz_l(b);
			t->ls_left[p][v] = half(b);
			t->ls_right[p][v] = half(b + 8);
			memset(b, 0, sizeof(b));
			b[p] = t->inv_pi[v];
			kuz_l_inv(b);
			t->ils_left[p][v] = half(b);
			t->ils_right[p][v] = half(b + 8);
		}
	}
	return 0;
}

/* Accepts lowercase only, so an uppercase digit in kC makes generation fail. */
static int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

/* Multiplies each byte by x^-1 modulo the polynomial behind A's rows; every
 * row of A is the one before it under this map, within its group of eight. */
static uint64_t a_next(uint64_t row)
{
	/* Each byte is handled on its own. For example, the top byte of kA[0], 0x8e, has a clear low
	   bit and becomes 0x47, the top byte of kA[1]. */
	uint64_t out = 0;
	int i;

	for (i = 0; i < 8; i++) {
		uint8_t byte = (uint8_t)(row >> (8 * i));
		uint8_t next = (uint8_t)((byte >> 1) ^ ((byte & 1) ? 0x8e : 0));

		out |= (uint64_t)next << (8 * i);
	}
	return out;
}

int krt_gen_streebog_tables(struct krt_gen_streebog *t)
{
	int i, j, v, bit;

	/* Rows 0, 8, 16 and so on start a group and go unchecked. Any other row must follow from the
	   one before, or the function returns -1. */
	for (i = 0; i < 64; i++)
		if (i % 8 && kA[i] != a_next(kA[i - 1]))
			return -1;
	for (j = 0; j < 8; j++) {
		for (v = 0; v < 256; v++) {
			/* Bit b of the word, counted from the least significant, selects row 63 - b, because
			   A[0] acts on the top bit. */
			uint64_t x = (uint64_t)kPi[v] << (8 * j), r = 0;

			for (bit = 0; bit < 64; bit++)
				if (x >> bit & 1)
					r ^= kA[63 - bit];
			t->ax[j][v] = r;
		}
	}
	for (i = 0; i < 12; i++) {
		const char *s = kC[i];

		/* Each constant must be exactly 128 hex digits (64 bytes), or the function returns -1. */
		if (strlen(s) != 128)
			return -1;
		for (j = 0; j < 8; j++) {
			uint64_t w = 0;

			/* word j (least significant first) is digits 112-16j .. 127-16j */
			for (v = 0; v < 16; v++) {
				/* For example, word 0 reads the last 16 digits and word 7 the first 16. Digits
				   enter most significant first. */
				int d = hexval(s[112 - 16 * j + v]);

				if (d < 0)
					return -1;
				w = w << 4 | (uint64_t)d;
			}
			t->c[i][j] = w;
		}
	}
	return 0;
}

int krt_gen_magma_tables(struct krt_gen_magma *t)
{
	int j, v;

	for (j = 0; j < 4; j++) {
		for (v = 0; v < 256; v++) {
			/* The low nibble goes through pi'(2j) and the high nibble through pi'(2j+1). For
			   example, j = 0 and v = 0 gives 6 << 4 | 12 = 0x6C. */
			uint32_t sub = (uint32_t)(kMagmaPi[2 * j + 1][v >> 4] << 4 |
						  kMagmaPi[2 * j][v & 15]);
			uint32_t w = sub << (8 * j);

			/* Rotating left by 11 spreads over the per-byte pieces, so the rotated substitution of
			   a full word is the OR of four entries. For example, 0x6C becomes 0x36000. */
			t->sbox[j][v] = w << 11 | w >> 21;
		}
	}
	/* This generator has no check that can fail, so it returns 0 in every case. */
	return 0;
}
