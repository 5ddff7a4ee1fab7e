/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Cutting a bio's data into pieces, and sizing the pool buffers that carry
 * them.  A piece is a run of whole 512-byte sectors of at most
 * KRTCC_PIECE_LIMIT bytes; the bio's segments are walked in order and a
 * segment is split where a piece fills up, so a piece always ends on a
 * sector boundary whatever the segment lengths are.
 */
#ifndef KRTCC_PIECE_H
#define KRTCC_PIECE_H

#include "krtcc_types.h"

#define KRTCC_SECTOR_SIZE  512u
#define KRTCC_SECTOR_SHIFT 9
#define KRTCC_PIECE_LIMIT  0x40000u /* 256 KiB = 512 sectors */
#define KRTCC_POOL_PAGE	   4096u
#define KRTCC_POOL_ORDERS  8 /* pools of 2^0 .. 2^7 pages */

struct krtcc_cutter {
	u32 limit; /* piece size limit in bytes, a multiple of 512 */
	u32 fill;  /* bytes gathered into the current piece */
};

static inline void krtcc_cutter_init(struct krtcc_cutter *c, u32 limit)
{
	c->limit = limit;
	c->fill = 0;
}

/*
 * Takes the next bytes of a segment that has seg_left bytes left.  Returns
 * how many of them belong to the current piece (they go at byte fill - n of
 * it) and sets *closes when that piece is full with them; the caller then
 * handles the piece and goes on with the rest of the segment.
 */
u32 krtcc_cut_step(struct krtcc_cutter *c, u32 seg_left, bool *closes);

/*
 * Ends the walk: the bytes of the last, partial piece (0 when the data
 * ended on a piece boundary), or -EINVAL when they are not whole sectors.
 */
int krtcc_cut_finish(struct krtcc_cutter *c);

/*
 * The pool order of a buffer of n bytes: the smallest order whose blocks
 * of 2^order pages hold n bytes; -EINVAL above the largest pool.
 */
int krtcc_pool_order(size_t n);

#endif /* KRTCC_PIECE_H */
