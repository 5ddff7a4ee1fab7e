/* SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause */
/*
 * The few things the pure GOST code needs from its surroundings: fixed-width
 * integers, memcpy/memset and a wipe the compiler may not drop.  The same
 * sources build into the kernel modules and into the host library krt_core,
 * so nothing here may allocate or depend on more than this header gives.
 */
#ifndef KRT_PORTABLE_H
#define KRT_PORTABLE_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/string.h>
#define krt_wipe(p, n) memzero_explicit((p), (n))
#else
#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#ifdef __cplusplus
extern "C" {
#endif
void krt_wipe(void *p, size_t n);
#ifdef __cplusplus
}
#endif
#endif

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the table-driven GOST code assumes a little-endian machine"
#endif

#define KRT_ALIGNED(n) __attribute__((aligned(n)))

/* The round functions are small and called in a handful of places; a copy
 * at each keeps their working values in registers across the rounds. */
#define KRT_INLINE inline __attribute__((__always_inline__))

/*
 * Hides what the compiler knows of v's value, at no cost in instructions.
 * The table-driven rounds walk a word two bytes at a time (v >>= 16 between
 * pairs, each pair read as the low byte and the byte above it, which x86
 * reads without a shift); left alone, the compiler folds that walk back
 * into a fresh copy and shift of the whole word for every byte, nearly
 * half as many instructions again in the rounds' inner loop.
 */
#define krt_opaque(v) __asm__("" : "+r"(v))

static inline uint64_t krt_load64(const uint8_t *p)
{
	uint64_t v;

	memcpy(&v, p, sizeof(v));
	return v;
}

static inline void krt_store64(uint8_t *p, uint64_t v)
{
	memcpy(p, &v, sizeof(v));
}

static inline uint32_t krt_load32_be(const uint8_t *p)
{
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) |
	       (uint32_t)p[3];
}

static inline void krt_store32_be(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

#endif
