// SPDX-License-Identifier: GPL-2.0
/*
 * Writes a pattern through a krtcc device and fsyncs it (in the VM, just
 * before a hard stop), or checks that an image holds it (on the host,
 * afterwards).
 *
 *   krtcc_durability write DEVICE
 *   krtcc_durability check IMAGE
 *
 * For a re-encryption stopped hard mid-run: every sector of a device gets
 * a pattern of its own (fill), the device reads them all back (verify),
 * and an image holds them all under the run's new key, idle (reenc-check).
 *
 *   krtcc_durability fill DEVICE | verify DEVICE | reenc-check IMAGE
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

// One mebibyte is written by write and expected by check; with OFFSET it covers device bytes 512
// KiB up to 1.5 MiB, away from the start of the device.
#define BYTES  (1024 * 1024)
#define OFFSET (512 * 1024) /* device byte offset of the pattern */

// Byte i of the key is 0xA0 + i, so the write in the VM and the check on the host use the same key
// without passing it between them.
static void the_key(uint8_t *k)
{
	for (int i = 0; i < KRTCC_KEY_SIZE; i++)
		k[i] = (uint8_t)(0xA0 + i);
}

// Byte i is the low byte of i times a fixed odd constant, shifted right by 13, so neighbouring
// sectors hold different bytes and a misplaced sector shows as a mismatch.
static void pattern(uint8_t *buf)
{
	for (size_t i = 0; i < BYTES; i++)
		buf[i] = (uint8_t)(i * 2654435761u >> 13);
}

// A failed open shows as both checks failing rather than as an early exit; the exit status is
// whatever vt_summary reports.
static int do_write(const char *dev)
{
	uint8_t *buf = malloc(BYTES);
	int fd = open(dev, O_WRONLY);

	pattern(buf);
	vt_check(fd >= 0 && pwrite(fd, buf, BYTES, OFFSET) == BYTES, "1 MiB written to %s", dev);
	// The write counts as durable only once fsync has returned, which must happen before the VM is
	// stopped hard.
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
	// The header must pass krtcc_hdr_check and, for Kuznechik, krtcc_meta_check under the key
	// before the data are compared at all.
	vt_check(fd >= 0 && pread(fd, meta, sizeof(meta), 0) == sizeof(meta) &&
			 krtcc_hdr_check(meta) &&
			 krtcc_meta_check(meta, calg_kuznechik, key, &krtcc_host_meta_ops) == 0,
		 "the image holds a header for the key");
	pattern(want);
	// Encrypting in place turns the plaintext into what the image must hold: device byte 512 KiB
	// is device sector 1024, which lies at backing sector KRTCC_RESERVED_SECTORS + 1024.
	krtcc_storage_encrypt(calg_kuznechik, key, KRTCC_RESERVED_SECTORS + OFFSET / 512, want,
			      BYTES / 512);
	// The image is read at byte KRTCC_META_SIZE + OFFSET, the byte position of that same backing
	// sector.
	vt_check(fd >= 0 && pread(fd, got, BYTES, KRTCC_META_SIZE + OFFSET) == BYTES &&
			 memcmp(got, want, BYTES) == 0,
		 "the fsynced megabyte is on the image, encrypted");
	if (fd >= 0)
		close(fd);
	free(want);
	free(got);
	return vt_summary();
}

/* The run's new key. */
static void the_new_key(uint8_t *k)
{
	// A key different from the_key, so an image still holding data under the_key fails
	// reenc-check.
	for (int i = 0; i < KRTCC_KEY_SIZE; i++)
		k[i] = (uint8_t)(0xC0 + i);
}

// Each byte depends on both the sector number and its offset in the sector, so a sector written to
// or read from the wrong place fails the comparison.
static void sector_pattern(uint8_t *buf, uint64_t sector)
{
	for (size_t i = 0; i < 512; i++)
		buf[i] = (uint8_t)((sector * 2654435761u + i * 40503u) >> 7);
}

// Returns a 4096-aligned buffer for everything from byte from to the end of the file, with len set
// to that byte count, or NULL when the file is shorter than from or the allocation fails.
static uint8_t *whole(int fd, off_t *len, off_t from)
{
	off_t end = lseek(fd, 0, SEEK_END);
	uint8_t *buf = NULL;

	*len = end - from;
	if (end < from || posix_memalign((void **)&buf, 4096, (size_t)*len))
		return NULL;
	return buf;
}

static int do_fill_verify(const char *dev, int fill)
{
	int fd = open(dev, fill ? O_RDWR : O_RDONLY);
	off_t len = 0, i;
	// The buffer spans the whole device, so fill and verify each need a single pwrite or pread.
	uint8_t *buf = fd < 0 ? NULL : whole(fd, &len, 0), *want = malloc(512);
	int ok = buf != NULL;

	if (ok && fill) {
		for (i = 0; i < len / 512; i++)
			sector_pattern(buf + i * 512, (uint64_t)i);
		ok = pwrite(fd, buf, (size_t)len, 0) == len && fsync(fd) == 0;
		vt_check(ok, "%lld sectors written to %s and fsynced", (long long)(len / 512), dev);
	} else if (ok) {
		ok = pread(fd, buf, (size_t)len, 0) == len;
		for (i = 0; ok && i < len / 512; i++) {
			sector_pattern(want, (uint64_t)i);
			ok = !memcmp(want, buf + i * 512, 512);
		}
		// After a mismatch the for loop still increments i once before it tests ok, so i - 1 names
		// the bad sector: a mismatch at sector 7 leaves i at 8.
		vt_check(ok, "every sector of %s reads as written (%s %lld)", dev,
			 ok ? "all" : "first bad sector", (long long)(ok ? len / 512 : i - 1));
	}
	if (fd >= 0)
		close(fd);
	free(buf);
	free(want);
	return vt_summary();
}

static int do_reenc_check(const char *image)
{
	static uint8_t meta[KRTCC_META_SIZE];
	struct krtcc_reenc_shared_state st;
	uint8_t key[KRTCC_KEY_SIZE], *want = malloc(512);
	int fd = open(image, O_RDONLY);
	off_t len = 0, i;
	uint8_t *buf = fd < 0 ? NULL : whole(fd, &len, KRTCC_META_SIZE);
	int ok;

	the_new_key(key);
	vt_check(buf && pread(fd, meta, sizeof(meta), 0) == sizeof(meta) &&
			 krtcc_meta_check(meta, calg_kuznechik, key, &krtcc_host_meta_ops) == 0,
		 "the image's current key is the run's new key");
	// After a hard stop in the middle of a run, the header must show no run in progress, position
	// 0 and no chunk marked in work.
	krtcc_hdr_get_state(meta, &st);
	vt_check(!st.is_reenc_in_progress && !st.reenc_sector && !meta[KRTCC_HDR_OFF_OSH_VALID],
		 "and its header is idle");
	// The data area is decrypted as one run of sectors starting at backing sector
	// KRTCC_RESERVED_SECTORS, so sector i of the buffer is device sector i.
	ok = buf && pread(fd, buf, (size_t)len, KRTCC_META_SIZE) == len &&
	     krtcc_storage_decrypt(calg_kuznechik, key, KRTCC_RESERVED_SECTORS, buf,
				   (size_t)len / 512) == 0;
	for (i = 0; ok && i < len / 512; i++) {
		sector_pattern(want, (uint64_t)i);
		ok = !memcmp(want, buf + i * 512, 512);
	}
	vt_check(ok, "every sector is under the new key and holds what was written");
	if (fd >= 0)
		close(fd);
	free(buf);
	free(want);
	return vt_summary();
}

int main(int argc, char **argv)
{
	// Every mode takes exactly one path; anything else prints the usage and exits with 2.
	if (argc == 3 && !strcmp(argv[1], "fill"))
		return do_fill_verify(argv[2], 1);
	if (argc == 3 && !strcmp(argv[1], "verify"))
		return do_fill_verify(argv[2], 0);
	if (argc == 3 && !strcmp(argv[1], "reenc-check"))
		return do_reenc_check(argv[2]);
	if (argc == 3 && !strcmp(argv[1], "write"))
		return do_write(argv[2]);
	if (argc == 3 && !strcmp(argv[1], "check"))
		return do_check(argv[2]);
	fprintf(stderr, "usage: krtcc_durability write DEVICE | check IMAGE | fill DEVICE | "
			"verify DEVICE | reenc-check IMAGE\n");
	return 2;
}
