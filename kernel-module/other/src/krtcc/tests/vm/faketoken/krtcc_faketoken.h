/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * What the test token driver answers, for the tests that drive it: the
 * serial and status it reports and the command that tells what it was
 * last given.
 */
#ifndef KRTCC_FAKETOKEN_H
#define KRTCC_FAKETOKEN_H

#include <linux/types.h>

#define FT_SERIAL      "FT-00042" /* 8 bytes, no terminator */
#define FT_SERIAL_SIZE 8
#define FT_STATUS      0x0000C0DEu /* 4 bytes, host order */

/* On /dev/faketoken0: what CONNECT and DISCONNECT brought, and how often. */
#define FT_IOCTL_LAST 0x46E0

struct ft_last {
	__u32 connects;	   /* 0x53E5 calls the token accepted */
	__u32 disconnects; /* 0x53E6 calls the token accepted */
	__u32 refused;	   /* calls refused for an all-zero command key */
	__u32 last_cmd;	   /* 0x53E5 or 0x53E6; 0 before the first */
	__u8 last[50];	   /* the last record read, accepted or not */
} __attribute__((packed));

#endif
