// SPDX-License-Identifier: GPL-2.0
/*
 * Writes a pattern through a krtcc device and fsyncs it (in the VM, just
 * before a hard stop), or checks that an image holds it (on the host,
 * afterwards).
 *
 *   krtcc_durability write DEVICE
 *   krtcc_durability check IMAGE
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host/krtcc_storage.h"
#include "krtcc_layout.h"
#include "vmtest.h"

#define BYTES  (1024 * 1024)
#define OFFSET (512 * 1024) /* device byte offset of the pattern */

static void the_key(uint8_t *k)
{
	for (int i = 0; i < KRTCC_KEY_SIZE; i++)
		k[i] = (uint8_t)(0xA0 + i);
}

static void pattern(uint8_t *buf)
{
	for (size_t i = 0; i < BYTES; i++)
		buf[i] = (uint8_t)(i * 2654435761u >> 13);
}

static int do_write(const char *dev)
{
	uint8_t *buf = malloc(BYTES);
	int fd = open(dev, O_WRONLY);

	pattern(buf);
	vt_check(fd >= 0 && pwrite(fd, buf, BYTES, OFFSET) == BYTES, "1 MiB written to %s", dev);
	vt_check(fd >= 0 && fsync(fd) == 0, "and fsync returned");
	if (fd >= 0)
		close(fd);
	free(buf);
	return vt_summary();
}

static int do_check(const char *image)
{
	static uint8_t meta[KRTCC_META_SIZE];
	uint8_t key[KRTCC_KEY_SIZE], *want = malloc(BYTES), *got = malloc(BYTES);
	int fd = open(image, O_RDONLY);

	the_key(key);
	vt_check(fd >= 0 && pread(fd, meta, sizeof(meta), 0) == sizeof(meta) &&
			 krtcc_hdr_check(meta) &&
			 krtcc_meta_check(meta, calg_kuznechik, key, &krtcc_host_meta_ops) == 0,
		 "the image holds a header for the key");
	pattern(want);
	krtcc_storage_encrypt(calg_kuznechik, key, KRTCC_RESERVED_SECTORS + OFFSET / 512, want,
			      BYTES / 512);
	vt_check(fd >= 0 && pread(fd, got, BYTES, KRTCC_META_SIZE + OFFSET) == BYTES &&
			 memcmp(got, want, BYTES) == 0,
		 "the fsynced megabyte is on the image, encrypted");
	if (fd >= 0)
		close(fd);
	free(want);
	free(got);
	return vt_summary();
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "write"))
		return do_write(argv[2]);
	if (argc == 3 && !strcmp(argv[1], "check"))
		return do_check(argv[2]);
	fprintf(stderr, "usage: krtcc_durability write DEVICE | check IMAGE\n");
	return 2;
}
