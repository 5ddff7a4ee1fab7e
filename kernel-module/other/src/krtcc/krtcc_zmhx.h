/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The token layout: device sector r is stored as a 516-byte record (512
 * bytes of ciphertext, then the sector's 4-byte MAC, little-endian) at byte
 * r x 516 of the backing device, back to back, with no metadata in front.
 * A record therefore straddles backing sectors; these functions say which
 * backing sectors hold a run of records and where in them the run begins
 * and ends.
 *
 * Everything is computed on 64-bit sector numbers: in 32 bits the record
 * count (raw x 512) wraps from 2^23 backing sectors (4 GiB) on.  Wherever
 * 32 bits did not wrap the results are the same, so images keep their
 * layout.
 */
#ifndef KRTCC_ZMHX_H
#define KRTCC_ZMHX_H

#include "krtcc_types.h"

#define ZMHX_SECTOR_SIZE 512u
#define ZMHX_MAC_SIZE	 4u
#define ZMHX_RECORD_SIZE (ZMHX_SECTOR_SIZE + ZMHX_MAC_SIZE)

/* Records that fit in raw backing sectors. */
u64 zmhx_get_size_in_sect(u64 raw);

/* The backing sector where record s starts. */
u64 zmhx_get_offset_in_sect(u64 s);

/* Bytes of that backing sector that come before record s. */
u32 zmhx_get_prev_data_size_by_sect(u64 s);

/* Bytes of the last backing sector of records s .. s + n - 1 after them. */
u32 zmhx_get_post_data_size_by_sect(u32 n, u64 s);

/* Backing sectors that hold records s .. s + n - 1. */
u64 zmhx_get_buf_size_in_sect(u32 n, u64 s);

/*
 * The byte-offset forms, for a byte offset x and a length n in device
 * bytes; the driver itself works in sectors.
 */
u32 zmhx_get_prev_data_size(u64 x);
u64 zmhx_get_offset(u64 x);
u64 zmhx_get_post_data_size(u64 n, u64 x);
u64 zmhx_get_buf_size(u64 n, u64 x);
u64 zmhx_get_size(u64 a);

#endif /* KRTCC_ZMHX_H */
