/* SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause */
/*
 * The hash interface of krt_stribog over the one Streebog core shared with
 * krt_kuznechik (compiled into this module from that module's source).
 */
#ifndef KRT_STRIBOG_SF_H
#define KRT_STRIBOG_SF_H

#include "../../../krt_kuznechik/kuznechik/GOST3411/gost3411-2012-core.h"

typedef GOST34112012Context HashContext, HASH_CONTEXT;

enum HashSize { b512 = 0, b256 = 1 };
enum Endianness { BO_BIG_ENDIAN = 0, BO_LITTLE_ENDIAN = 1, BO_NATIVE = 2 };

void init(HashContext *c, enum HashSize bits);
void hashUpdate(HashContext *ctx, const uint8_t *Data, size_t len);
/* Writes the digest in the given byte order, returns its size in bytes and
 * leaves the state all zero. */
size_t hashFinal(HashContext *ctx, uint8_t *digest, enum Endianness bo);

void revcpy(void *destination, const void *Source, size_t num);

#endif
