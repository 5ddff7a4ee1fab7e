/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * What user space and the krtcc driver say to each other: the control
 * commands of /dev/krtcc-control, the block-device commands of /dev/krtccN
 * and the records they carry.  This one header is included by the driver,
 * by the daemon (C++, whose fixed paths take the node names from here) and
 * by the test programs, so the layout is defined once; the checks at the end
 * pin every offset and size at compile time.  It sits alone in its include
 * folder: user space sees it and none of the driver's own headers.
 */
#ifndef KRTCC_IOCTL_H
#define KRTCC_IOCTL_H

#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Node names. */
#define KRTCC_MODULE_NAME	 "krtcc"
#define KRTCC_CONTROL_NAME	 "krtcc-control"
#define KRTCC_CONTROL_PATH	 "/dev/" KRTCC_CONTROL_NAME
#define KRTCC_DEVICE_PATH_PREFIX "/dev/" KRTCC_MODULE_NAME

/* Sector algorithms; every key is KRTCC_KEY_SIZE bytes. */
enum krtcc_calg {
	calg_zmh2 = 0, /* hardware-token layout */
	calg_magma = 1,
	calg_kuznechik = 2,
	calg_aes = 3,
};
#define KRTCC_ALG_MIN  0
#define KRTCC_ALG_MAX  3
#define KRTCC_KEY_SIZE 32

/* Length of the backing path field, terminating NUL included. */
#define KRTCC_PATH_SIZE 4096

/* Highest device index: index x 16 must be a valid minor. */
#define KRTCC_MINORS_PER_DEVICE 16
#define KRTCC_MAX_INDEX		65535

/*
 * Argument of KRTCC_CTL_ADD, read from user memory and, when n was -1,
 * written back whole with the chosen index in n.  Packed, host byte order.
 */
struct krtcc_ctl_add_ioctl_param {
	__s32 n;		       /* index; negative: lowest free one */
	char name[KRTCC_PATH_SIZE];    /* backing block device, NUL-terminated */
	__u8 is_keys;		       /* 1: alg_id and keys are taken; 0 only over a token */
	__s32 alg_id;		       /* enum krtcc_calg */
	__u8 imit_key[KRTCC_KEY_SIZE]; /* MAC key, taken only for calg_zmh2 */
	__u8 data_key[KRTCC_KEY_SIZE]; /* the key sector keys derive from */
} __attribute__((packed));

#define KRTCC_CTL_ADD_PARAM_SIZE 4169

/*
 * Control commands.  Plain numbers (no direction or size bits): the daemon
 * and existing user space send exactly these values.
 */
#define KRTCC_CTL_ADD	 0x4C80 /* arg: struct krtcc_ctl_add_ioctl_param * */
#define KRTCC_CTL_REMOVE 0x4C81 /* arg: the index itself, by value */

/* Block-device commands of /dev/krtccN. */
#define KRTCC_IOCTL_REENC	       0x4D80
#define KRTCC_IOCTL_REENC_INFO	       0x4D81
#define KRTCC_IOCTL_REENC_KEYS_HISTORY 0x4D82
#define SCSI_IOCTL_HIDDEN_GETSNU       0x53E2
#define SCSI_IOCTL_HIDDEN_GETSTS       0x53E3
#define SCSI_IOCTL_HIDDEN_CONNECT      0x53E5
#define SCSI_IOCTL_HIDDEN_DISCONNECT   0x53E6
/* Sent by the driver to a backing device to ask whether it is a token. */
#define SCSI_IOCTL_HIDDEN_PROBE	       0x53E7

/* Re-encryption records (served by a later version of the driver). */
enum krtcc_irp_op {
	irpop_start = 0,
	irpop_cancel = 1,
	irpop_pause = 2,
};

struct krtcc_ioctl_reenc_param {
	__s32 alg_id;
	__u8 key[KRTCC_KEY_SIZE];
	__s32 op; /* enum krtcc_irp_op */
} __attribute__((packed));

struct krtcc_reenc_shared_state {
	__u32 reenc_sector; /* re-encryption position, device sector */
	__u8 is_cancel;
	__u8 is_reenc_in_progress;
} __attribute__((packed));

struct krtcc_ioctl_reenc_info_param {
	struct krtcc_reenc_shared_state info;
	__u16 keys_history_size;
} __attribute__((packed));

struct krtcc_ioctl_reenc_keys_history {
	__u64 timestamp;
	__s32 alg_id;
	__u8 key[KRTCC_KEY_SIZE];
} __attribute__((packed));

/*
 * The token pass-through.  What the token's own driver receives with
 * SCSI_IOCTL_HIDDEN_CONNECT and SCSI_IOCTL_HIDDEN_DISCONNECT: its meaning
 * belongs to that driver.
 */
struct krt_drv_context_t {
	__u8 serial[8];
	__u16 version;
	__u64 cmnd_cntr;
	__u8 cmnd_key[KRTCC_KEY_SIZE];
} __attribute__((packed));

#define KRT_DRV_CONTEXT_SIZE 50

/*
 * The argument of SCSI_IOCTL_HIDDEN_CONNECT and SCSI_IOCTL_HIDDEN_DISCONNECT:
 * the token's record first (it is handed on as it lies in the caller's
 * memory), then the device's algorithm and keys.
 */
struct krtcc_inbound_drv_context_t {
	struct krt_drv_context_t drv;
	__s32 alg_id;
	__u8 imit_key[KRTCC_KEY_SIZE];
	__u8 data_key[KRTCC_KEY_SIZE];
} __attribute__((packed));

#define KRTCC_INBOUND_DRV_CONTEXT_SIZE 118

#ifdef __cplusplus
}
#define KRTCC_ABI_ASSERT(c, m) static_assert(c, m)
#include <cstddef>
#else
#define KRTCC_ABI_ASSERT(c, m) _Static_assert(c, m)
#ifdef __KERNEL__
#include <linux/stddef.h>
#else
#include <stddef.h>
#endif
#endif

KRTCC_ABI_ASSERT(offsetof(struct krtcc_ctl_add_ioctl_param, n) == 0, "n at 0");
KRTCC_ABI_ASSERT(offsetof(struct krtcc_ctl_add_ioctl_param, name) == 4, "name at 4");
KRTCC_ABI_ASSERT(offsetof(struct krtcc_ctl_add_ioctl_param, is_keys) == 4100, "is_keys at 4100");
KRTCC_ABI_ASSERT(offsetof(struct krtcc_ctl_add_ioctl_param, alg_id) == 4101, "alg_id at 4101");
KRTCC_ABI_ASSERT(offsetof(struct krtcc_ctl_add_ioctl_param, imit_key) == 4105, "imit_key at 4105");
KRTCC_ABI_ASSERT(offsetof(struct krtcc_ctl_add_ioctl_param, data_key) == 4137, "data_key at 4137");
KRTCC_ABI_ASSERT(sizeof(struct krtcc_ctl_add_ioctl_param) == KRTCC_CTL_ADD_PARAM_SIZE,
		 "the ADD record is 4169 bytes");

KRTCC_ABI_ASSERT(offsetof(struct krtcc_ioctl_reenc_param, key) == 4, "reenc key at 4");
KRTCC_ABI_ASSERT(offsetof(struct krtcc_ioctl_reenc_param, op) == 36, "reenc op at 36");
KRTCC_ABI_ASSERT(sizeof(struct krtcc_ioctl_reenc_param) == 40, "reenc record is 40 bytes");
KRTCC_ABI_ASSERT(offsetof(struct krtcc_reenc_shared_state, is_cancel) == 4, "cancel flag at 4");
KRTCC_ABI_ASSERT(offsetof(struct krtcc_reenc_shared_state, is_reenc_in_progress) == 5,
		 "in-progress flag at 5");
KRTCC_ABI_ASSERT(sizeof(struct krtcc_reenc_shared_state) == 6, "shared state is 6 bytes");
KRTCC_ABI_ASSERT(offsetof(struct krtcc_ioctl_reenc_info_param, keys_history_size) == 6,
		 "history size at 6");
KRTCC_ABI_ASSERT(sizeof(struct krtcc_ioctl_reenc_info_param) == 8, "info record is 8 bytes");
KRTCC_ABI_ASSERT(offsetof(struct krtcc_ioctl_reenc_keys_history, alg_id) == 8, "entry alg at 8");
KRTCC_ABI_ASSERT(offsetof(struct krtcc_ioctl_reenc_keys_history, key) == 12, "entry key at 12");
KRTCC_ABI_ASSERT(sizeof(struct krtcc_ioctl_reenc_keys_history) == 44, "history entry is 44 bytes");

KRTCC_ABI_ASSERT(offsetof(struct krt_drv_context_t, version) == 8, "token version at 8");
KRTCC_ABI_ASSERT(offsetof(struct krt_drv_context_t, cmnd_cntr) == 10, "token counter at 10");
KRTCC_ABI_ASSERT(offsetof(struct krt_drv_context_t, cmnd_key) == 18, "token key at 18");
KRTCC_ABI_ASSERT(sizeof(struct krt_drv_context_t) == KRT_DRV_CONTEXT_SIZE,
		 "the token's record is 50 bytes");
KRTCC_ABI_ASSERT(offsetof(struct krtcc_inbound_drv_context_t, alg_id) == 50, "connect alg at 50");
KRTCC_ABI_ASSERT(offsetof(struct krtcc_inbound_drv_context_t, imit_key) == 54,
		 "connect MAC key at 54");
KRTCC_ABI_ASSERT(offsetof(struct krtcc_inbound_drv_context_t, data_key) == 86,
		 "connect data key at 86");
KRTCC_ABI_ASSERT(sizeof(struct krtcc_inbound_drv_context_t) == KRTCC_INBOUND_DRV_CONTEXT_SIZE,
		 "the connect record is 118 bytes");

#undef KRTCC_ABI_ASSERT

#endif /* KRTCC_IOCTL_H */
