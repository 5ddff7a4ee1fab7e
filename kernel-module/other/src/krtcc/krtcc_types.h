/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The few types and helpers the driver's pure pieces (layout, piece cutting,
 * pool orders, context choice) need, from the kernel when built into the
 * module and from the C library when built into host tests and tools.
 */
#ifndef KRTCC_TYPES_H
#define KRTCC_TYPES_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/stddef.h>
#else
#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
#endif

#include "krtcc/krtcc_ioctl.h"

static inline u32 krtcc_get_le32(const u8 *p)
{
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

static inline void krtcc_put_le32(u8 *p, u32 v)
{
	p[0] = (u8)v;
	p[1] = (u8)(v >> 8);
	p[2] = (u8)(v >> 16);
	p[3] = (u8)(v >> 24);
}

static inline u64 krtcc_get_le64(const u8 *p)
{
	return (u64)krtcc_get_le32(p) | (u64)krtcc_get_le32(p + 4) << 32;
}

static inline void krtcc_put_le64(u8 *p, u64 v)
{
	krtcc_put_le32(p, (u32)v);
	krtcc_put_le32(p + 4, (u32)(v >> 32));
}

#endif /* KRTCC_TYPES_H */
