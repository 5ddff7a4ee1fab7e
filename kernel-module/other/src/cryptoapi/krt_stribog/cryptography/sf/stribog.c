// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
#include "stribog.h"

void init(HashContext *c, enum HashSize bits)
{
	// Any size other than b256 selects the 512-bit hash.
	GOST34112012Init(c, bits == b256 ? 256 : 512);
}

void hashUpdate(HashContext *ctx, const uint8_t *Data, size_t len)
{
	GOST34112012Update(ctx, Data, len);
}

size_t hashFinal(HashContext *ctx, uint8_t *digest, enum Endianness bo)
{
	size_t size = ctx->digest_size / 8;

	GOST34112012Final(ctx, digest);
	// Only big-endian output is reversed. The 64-byte scratch fits the largest digest, since
	// revcpy cannot work in place.
	if (bo == BO_BIG_ENDIAN) {
		uint8_t tmp[64];

		revcpy(tmp, digest, size);
		memcpy(digest, tmp, size);
		krt_wipe(tmp, sizeof(tmp));
	}
	return size;
}
