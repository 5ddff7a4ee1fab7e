/* SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause */
/* In-house crypto routines that krt_magma and krtcc both compile in. */
#ifndef KRT_COMMON_CRYPTOGRAPHY_H
#define KRT_COMMON_CRYPTOGRAPHY_H

/*
 * The kernel hash that goes with a sector algorithm (numbered as the
 * driver's algorithm ids: 0 token, 1 Magma, 2 Kuznechik, 3 AES): sets *name
 * to "krt_stribog256" for 0 to 2 and "sha1" for 3 and returns 0; any other
 * id logs "ERROR: unsupported alg_id." and returns -EINVAL.
 */
int get_hash_name_by_alg_id(int alg_id, const char **name);

#endif
