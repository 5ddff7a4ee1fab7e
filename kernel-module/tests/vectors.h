/*
 * Published test vectors, as hex strings in the byte order this code uses:
 * cipher blocks and keys as the standards print them; Streebog messages and
 * digests in memory order (the standard prints them as numbers, most
 * significant byte first, so its strings appear here reversed).
 */
#ifndef KRT_TEST_VECTORS_H
#define KRT_TEST_VECTORS_H

/* Shared by the C++ tests and the C program in the VM, and laid out as the
 * standards print the vectors: no formatter rewraps it. */
/* clang-format off */

/* GOST R 34.12-2015 / RFC 7801, Kuznechik */
#define KUZ_KEY "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef"
#define KUZ_PT "1122334455667700ffeeddccbbaa9988"
#define KUZ_CT "7f679d90bebc24305a468d42b9d4edcd"
static const char *const kKuzRoundKeys[10] = {
	"8899aabbccddeeff0011223344556677", "fedcba98765432100123456789abcdef",
	"db31485315694343228d6aef8cc78c44", "3d4553d8e9cfec6815ebadc40a9ffd04",
	"57646468c44a5e28d3e59246f429f1ac", "bd079435165c6432b532e82834da581b",
	"51e640757e8745de705727265a0098b1", "5a7925017b9fdd3ed72a91a22286f984",
	"bb44e25378c73123a5f32f73cdb6e517", "72e9dd7416bcf45b755dbaa88e4a4043",
};

/* GOST R 34.13-2015, Kuznechik: four blocks in ECB and CBC */
#define KUZ_MSG "1122334455667700ffeeddccbbaa9988" "00112233445566778899aabbcceeff0a" \
		"112233445566778899aabbcceeff0a00" "2233445566778899aabbcceeff0a0011"
#define KUZ_ECB "7f679d90bebc24305a468d42b9d4edcd" "b429912c6e0032f9285452d76718d08b" \
		"f0ca33549d247ceef3f5a5313bd4b157" "d0b09ccde830b9eb3a02c4c5aa8ada98"
/* CBC with a two-block IV register: blocks 1 and 3 chain from IV1, 2 and 4
 * from IV2 */
#define KUZ_CBC_IV "1234567890abcef0a1b2c3d4e5f00112" "23344556677889901213141516171819"
#define KUZ_CBC "689972d4a085fa4d90e52e3d6d7dcc27" "2826e661b478eca6af1e8e448d5ea5ac" \
		"fe7babf1e91999e85640e8b0f49d90d0" "167688065a895c631a2d9a1560b63970"

/* GOST R 34.12-2015 / RFC 8891, Magma */
#define MAG_KEY "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
#define MAG_PT "fedcba9876543210"
#define MAG_CT "4ee901e5c2d8ca3d"

/* GOST R 34.13-2015, Magma: four blocks; the CBC IV register holds three */
#define MAG_MSG "92def06b3c130a59" "db54c704f8189d20" "4a98fb2e67a8024c" "8912409b17b57e41"
#define MAG_ECB "2b073f0494f372a0" "de70e715d3556e48" "11d8d9e9eacfbc1e" "7c68260996c67efb"
#define MAG_CBC_IV "1234567890abcdef" "234567890abcdef1" "34567890abcdef12"
#define MAG_CBC "96d1b05eea683919" "aff76129abb937b9" "5058b4a1c4bc0019" "20b78b1a7cd7e667"
#define MAG_MAC "154e72102030c5bb" /* s = 64; "krt_mac" gives the first 4 bytes */

/* GOST R 34.11-2012 / RFC 6986, Streebog */
#define SB_M1 "012345678901234567890123456789012345678901234567890123456789012"
#define SB_M1_512 "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa" \
		  "00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48"
#define SB_M1_256 "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"
/* the second message, 72 bytes of Cyrillic in code page 1251, memory order */
#define SB_M2 "d1e520e2e5f2f0e82c20d1f2f0e8e1eee6e820e2edf3f6e82c20e2e5fef2fa20" \
	      "f120eceef0ff20f1f2f0e5ebe0ece820ede020f5f0e0e1f0fbff20efebfaeafb" \
	      "20c8e3eef0e5e2fb"
#define SB_M2_512 "1e88e62226bfca6f9994f1f2d51569e0daf8475a3b0fe61a5300eee46d961376" \
		  "035fe83549ada2b8620fcd7c496ce5b33f0cb9dddc2b6460143b03dabac9fb28"
#define SB_M2_256 "9dd2fe4e90409e5da87f53976d7405b0c0cac628fc669a741d50063c557e8f50"

/* RFC 7836, HMAC_GOSTR3411_2012_256 and KDF_TREE_GOSTR3411_2012_256 */
#define R7836_KEY "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
#define R7836_MSG "0126bdb87800af214341456563780100"
#define R7836_HMAC256 "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9"
#define R7836_TREE_LABEL "26bdb878"
#define R7836_TREE_SEED "af21434145656378"
#define R7836_TREE_OUT "22b6837845c6bef65ea71672b265831086d3c76aebe6dae91cad51d83f79d16b" \
		       "074c9330599d7f8d712fca54392f4ddde93751206b3584c8f43f9e6dc51531f9"

/* clang-format on */

#endif
