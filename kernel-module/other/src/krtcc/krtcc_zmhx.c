// SPDX-License-Identifier: GPL-2.0
#include "krtcc_zmhx.h"

/* Four MAC bytes per record: the bytes that records gain over sectors. */
static u64 zmhx_extra(u64 s)
{
	// Each record is four bytes longer than a sector, so records 0 .. s - 1 occupy s x 4 bytes
	// more than s sectors would.
	return s * ZMHX_MAC_SIZE;
}

static u64 round_up_sector(u64 x)
{
	// Rounds up to a whole sector: 513 gives 1024, while 512 and 0 stay as they are.
	return (x + ZMHX_SECTOR_SIZE - 1) / ZMHX_SECTOR_SIZE * ZMHX_SECTOR_SIZE;
}

u64 zmhx_get_size_in_sect(u64 raw)
{
	/* raw x 512 fits 64 bits for any device the block layer can describe */
	return raw * ZMHX_SECTOR_SIZE / ZMHX_RECORD_SIZE;
}

u64 zmhx_get_offset_in_sect(u64 s)
{
	// Record s begins at byte s x 516. For s = 200 that is sector 201, with 288 bytes of that
	// sector before the record.
	return s + zmhx_extra(s) / ZMHX_SECTOR_SIZE;
}

u32 zmhx_get_prev_data_size_by_sect(u64 s)
{
	return (u32)(zmhx_extra(s) % ZMHX_SECTOR_SIZE);
}

u32 zmhx_get_post_data_size_by_sect(u32 n, u64 s)
{
	// The outer modulo turns a run that ends on a sector boundary into 0 rather than 512. For
	// example, s + n = 128 gives 512 extra bytes and a result of 0.
	return (u32)((ZMHX_SECTOR_SIZE - zmhx_extra(s + n) % ZMHX_SECTOR_SIZE) % ZMHX_SECTOR_SIZE);
}

u64 zmhx_get_buf_size_in_sect(u32 n, u64 s)
{
	u64 end = zmhx_extra(s + n);

	// For s = 200 and n = 8 this gives 8 + 1 - 1 + 1 = 9, which is backing sectors 201 through
	// 209.
	return n + end / ZMHX_SECTOR_SIZE - zmhx_extra(s) / ZMHX_SECTOR_SIZE +
	       (end % ZMHX_SECTOR_SIZE ? 1 : 0);
}

u32 zmhx_get_prev_data_size(u64 x)
{
	return (u32)((x + zmhx_extra(x / ZMHX_SECTOR_SIZE)) % ZMHX_SECTOR_SIZE);
}

u64 zmhx_get_offset(u64 x)
{
	u64 y = x + zmhx_extra(x / ZMHX_SECTOR_SIZE);

	return y - y % ZMHX_SECTOR_SIZE;
}

u64 zmhx_get_post_data_size(u64 n, u64 x)
{
	u64 y = n + zmhx_extra(n / ZMHX_SECTOR_SIZE) + zmhx_get_prev_data_size(x);

	return round_up_sector(y) - y;
}

u64 zmhx_get_buf_size(u64 n, u64 x)
{
	return round_up_sector(n + zmhx_extra(n / ZMHX_SECTOR_SIZE) + zmhx_get_prev_data_size(x));
}

u64 zmhx_get_size(u64 a)
{
	u64 y = ZMHX_SECTOR_SIZE * a - zmhx_extra(a);

	return y - y % ZMHX_SECTOR_SIZE;
}
