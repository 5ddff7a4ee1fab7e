// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
#include "BaseSecretKey.h"
#include "GOST3411/gost3411-2012-core.h"

int InitCBaseSecretKeyCtx(const uint8_t *vSerializatedKey, CBaseSecretKeyCtx *ctx)
{
	int err;

	if (!ctx || !vSerializatedKey)
		return -EINVAL;
	// Wiping first means a failed schedule leaves neither the old key nor the new one, because the
	// error path wipes the fresh copy as well.
	ReleaseCBaseSecretKeyCtx(ctx);
	memcpy(ctx->vKey, vSerializatedKey, sizeof(ctx->vKey));
	err = Gost15InitCntx(&ctx->cntxtGOST15Alg, ctx->vKey, sizeof(ctx->vKey));
	if (err)
		ReleaseCBaseSecretKeyCtx(ctx);
	return err;
}

void ReleaseCBaseSecretKeyCtx(CBaseSecretKeyCtx *ctx)
{
	if (ctx)
		krt_wipe(ctx, sizeof(*ctx));
}

void CalculateKeyHMAC(const uint8_t *vKey, const uint8_t *vData, size_t stSize, uint8_t *vHMAC)
{
	uint8_t pad[32], inner[32];
	int i;

	for (i = 0; i < 32; i++)
		pad[i] = vKey[i] ^ 0x36;
	GOST34112012Hash256(pad, sizeof(pad), vData, stSize, inner);
	// XOR with 0x36 ^ 0x5C turns the inner pad into the outer one without reading vKey again, so
	// vHMAC may be vKey.
	for (i = 0; i < 32; i++)
		pad[i] ^= 0x36 ^ 0x5C;
	GOST34112012Hash256(pad, sizeof(pad), inner, sizeof(inner), vHMAC);
	krt_wipe(pad, sizeof(pad));
	krt_wipe(inner, sizeof(inner));
}

static void tree_step(const uint8_t *key, uint64_t label, uint64_t seed, uint8_t *out)
{
	CKDFSectorHMACData msg;

	msg.byteFirst = 0x01;
	krt_store64(msg.llLabel, label);
	msg.byteSecond = 0x00;
	krt_store64(msg.llSeed, seed);
	msg.byteThird = 0x01;
	msg.byteFourth = 0x00;
	CalculateKeyHMAC(key, (const uint8_t *)&msg, sizeof(msg), out);
}

void DiversKeyByTLSTREE(const uint8_t *vKey, uint64_t llSector, uint8_t *vDiversKey)
{
	// Each step keys the next and overwrites vDiversKey in place; sector 0x12345 gives the seeds
	// 0, 0x10000 and 0x12340.
	tree_step(vKey, g_llLevel3, llSector & g_llC1, vDiversKey);
	tree_step(vDiversKey, g_llLevel2, llSector & g_llC2, vDiversKey);
	tree_step(vDiversKey, g_llLevel1, llSector & g_llC3, vDiversKey);
}

int DiversKeyByTLSTREECached(CKeyTreeCache *cache, const uint8_t *vKey, uint64_t llSector,
			     uint8_t *vDiversKey)
{
	static const uint64_t labels[3] = { g_llLevel3, g_llLevel2, g_llLevel1 };
	static const uint64_t masks[3] = { g_llC1, g_llC2, g_llC3 };
	unsigned int keep = cache->uValid, i;
	uint8_t diff = 0;

	/* no early exit: how long this takes says nothing about the keys */
	for (i = 0; i < Gost15_KeySize; i++)
		diff |= cache->vKey[i] ^ vKey[i];
	// A new data key, or a uValid above 3, drops every level and records the new key.
	if (diff || keep > 3) {
		keep = 0;
		memcpy(cache->vKey, vKey, Gost15_KeySize);
	}
	// A level holds only while its own seed and the seeds of all levels above it still match,
	// since each level is the key of the next.
	for (i = 0; i < keep; i++) {
		if (cache->llSeed[i] != (llSector & masks[i])) {
			keep = i;
			break;
		}
	}
	// Only the stale levels are rebuilt: going from sector 63 to 64 keeps levels 3 and 2 and costs
	// one tree step.
	for (i = keep; i < 3; i++) {
		cache->llSeed[i] = llSector & masks[i];
		tree_step(i ? cache->vLevel[i - 1] : cache->vKey, labels[i], cache->llSeed[i],
			  cache->vLevel[i]);
	}
	cache->uValid = 3;
	memcpy(vDiversKey, cache->vLevel[2], Gost15_KeySize);
	return keep < 3;
}

void ReleaseKeyTreeCache(CKeyTreeCache *cache)
{
	if (cache)
		krt_wipe(cache, sizeof(*cache));
}

_Static_assert(sizeof(CKDFSectorHMACData) == 20, "the tree message is 20 packed bytes");
