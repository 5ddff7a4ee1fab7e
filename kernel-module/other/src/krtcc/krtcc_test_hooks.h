/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * A device command that only the test build of the driver serves
 * (KRTCC_TEST_HOOKS): key-history changes on a running device, so the VM
 * tests can exercise them before re-encryption drives them.
 */
#ifndef KRTCC_TEST_HOOKS_H
#define KRTCC_TEST_HOOKS_H

#include <linux/types.h>

#include "krtcc/krtcc_ioctl.h"

#define KRTCC_IOCTL_TEST_KEYS 0x4DF0

enum krtcc_test_keys_op {
	krtcc_test_push = 0,	 /* make (alg, key) current */
	krtcc_test_push_old = 1, /* make the previous key current again */
	krtcc_test_pop = 2,	 /* undo the last push */
};

struct krtcc_test_keys {
	__s32 op;
	__s32 alg;
	__u8 key[KRTCC_KEY_SIZE];
} __attribute__((packed));

#endif
