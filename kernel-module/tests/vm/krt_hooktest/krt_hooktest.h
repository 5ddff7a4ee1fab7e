/* SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause */
/* The ioctl of the test-only module krt_hooktest, which lets a user-space
 * test call the exported sector routines of krt_kuznechik and krt_magma. */
#ifndef KRT_HOOKTEST_H
#define KRT_HOOKTEST_H

#include <linux/ioctl.h>
#include <linux/types.h>

enum krt_ht_op {
	KRT_HT_KUZ_SECTOR = 1, /* CAPI_DoCBCFunc_KUZ, then CBC over data */
	KRT_HT_MAG_SECTOR,     /* CAPI_DoCBCFunc_MAG, then CBC over data */
	KRT_HT_KUZ_KEY,	       /* DiversKeyByTLSTREE into data[0..31] */
	KRT_HT_MAG_KEY,	       /* zmhx_data_divers_key into data[0..31] */
	KRT_HT_SECTOR_MAC,     /* my_zmhx_data_mac twice on one context */
	KRT_HT_MAC_DESTROY,    /* mac_destroy_ctx on NULL and on a NULL context */
	KRT_HT_HASH_NAME,      /* get_hash_name_by_alg_id */
};

#define KRT_HT_DECRYPT 1u

struct krt_ht_req {
	__u32 op;
	__u32 flags;
	__u64 sector;
	__s32 alg_id;
	__s32 result; /* the routine's result or the CBC call's error */
	__u32 mac[2];
	__u8 key[32];
	__u8 data[512];
	char name[32];
};

#define KRT_HT_IOCTL  _IOWR('k', 0x71, struct krt_ht_req)
#define KRT_HT_DEVICE "/dev/krt_hooktest"

#endif
