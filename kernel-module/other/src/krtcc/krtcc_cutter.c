// SPDX-License-Identifier: GPL-2.0
#include "krtcc_cutter.h"

u32 krtcc_cut_step(struct krtcc_cutter *c, u32 seg_left, bool *closes)
{
	u32 room = c->limit - c->fill;
	// Takes the smaller of seg_left and the room left in the piece; with fill 262000 of 262144, n
	// is 144 and the piece closes.
	u32 n = seg_left < room ? seg_left : room;

	c->fill += n;
	*closes = c->fill == c->limit;
	if (*closes)
		c->fill = 0;
	return n;
}

int krtcc_cut_finish(struct krtcc_cutter *c)
{
	u32 rest = c->fill;

	// Reset before the check, so the cutter starts empty even after -EINVAL.
	c->fill = 0;
	if (rest % KRTCC_SECTOR_SIZE)
		return -EINVAL;
	return (int)rest;
}

int krtcc_pool_order(size_t n)
{
	// Order is the bit length of q; n 8193 gives q 2, order 2, four pages.
	size_t q = n ? (n - 1) / KRTCC_POOL_PAGE : 0;
	int order = 0;

	while (q) {
		order++;
		q >>= 1;
	}
	return order < KRTCC_POOL_ORDERS ? order : -EINVAL;
}
