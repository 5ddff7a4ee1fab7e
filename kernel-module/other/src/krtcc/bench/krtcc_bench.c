// SPDX-License-Identifier: GPL-2.0
/*
 * Sequential throughput of a krtcc device beside its raw backing device,
 * and the plain-C core's Kuznechik speed on the same (virtual) machine, so
 * the ratios say what the driver costs on top of the cipher.
 *
 *   krtcc_bench KRTCC_DEVICE RAW_DEVICE MIB
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "host/krtcc_storage.h"
#include "krt_core.h"

#define CHUNK (1024 * 1024)

static double now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* MiB/s of writing (then fsync) or reading mib MiB from the start, direct I/O. */
static double seq(const char *dev, int mib, int write)
{
	uint8_t *buf;
	double t0, t;
	int fd, i;

	if (posix_memalign((void **)&buf, 4096, CHUNK))
		exit(2);
	memset(buf, 0x5A, CHUNK);
	fd = open(dev, (write ? O_WRONLY : O_RDONLY) | O_DIRECT);
	if (fd < 0) {
		perror(dev);
		exit(2);
	}
	t0 = now();
	for (i = 0; i < mib; i++) {
		ssize_t r = write ? pwrite(fd, buf, CHUNK, (off_t)i * CHUNK) :
				    pread(fd, buf, CHUNK, (off_t)i * CHUNK);
		if (r != CHUNK) {
			perror(dev);
			exit(2);
		}
	}
	if (write)
		fsync(fd);
	t = now() - t0;
	close(fd);
	free(buf);
	return mib / t;
}

/*
 * MiB/s of the core: sector keys derived afresh for every sector, sector
 * keys through the key-tree cache as the driver's hook takes them, and
 * plain CBC under one key.
 */
static void core(int mib, double *sector_rate, double *cached_rate, double *cbc_rate)
{
	uint8_t key[32] = { 1, 2, 3 }, skey[32], *buf = malloc(CHUNK);
	CKeyTreeCache cache;
	double t0;
	int i, s;

	memset(buf, 0x5A, CHUNK);
	t0 = now();
	for (i = 0; i < mib; i++)
		krtcc_storage_encrypt(calg_kuznechik, key, 10 + (uint64_t)i * (CHUNK / 512), buf,
				      CHUNK / 512);
	*sector_rate = mib / (now() - t0);
	memset(&cache, 0, sizeof(cache));
	t0 = now();
	for (i = 0; i < mib; i++) {
		for (s = 0; s < CHUNK / 512; s++) {
			DiversKeyByTLSTREECached(&cache, key, 10 + (uint64_t)i * (CHUNK / 512) + s,
						 skey);
			krtcc_host_cbc(calg_kuznechik, skey, buf + s * 512, 512, 1);
		}
	}
	*cached_rate = mib / (now() - t0);
	ReleaseKeyTreeCache(&cache);
	t0 = now();
	for (i = 0; i < mib; i++)
		krtcc_host_cbc(calg_kuznechik, key, buf, CHUNK, 1);
	*cbc_rate = mib / (now() - t0);
	free(buf);
}

int main(int argc, char **argv)
{
	double w_dev, r_dev, w_raw, r_raw, c_sector, c_cached, c_cbc;
	int mib;

	if (argc != 4) {
		fprintf(stderr, "usage: krtcc_bench KRTCC_DEVICE RAW_DEVICE MIB\n");
		return 2;
	}
	mib = atoi(argv[3]);
	w_raw = seq(argv[2], mib, 1);
	r_raw = seq(argv[2], mib, 0);
	w_dev = seq(argv[1], mib, 1);
	r_dev = seq(argv[1], mib, 0);
	core(mib, &c_sector, &c_cached, &c_cbc);
	printf("krtcc bench: %d MiB sequential, 1 MiB direct I/O, Kuznechik (algorithm 2)\n", mib);
	printf("  %-40s %9.2f MiB/s\n", "raw loop device, write", w_raw);
	printf("  %-40s %9.2f MiB/s\n", "raw loop device, read", r_raw);
	printf("  %-40s %9.2f MiB/s  (%.3f of raw)\n", "krtcc device, write", w_dev, w_dev / w_raw);
	printf("  %-40s %9.2f MiB/s  (%.3f of raw)\n", "krtcc device, read", r_dev, r_dev / r_raw);
	printf("  %-40s %9.2f MiB/s\n", "core, a key tree per sector + CBC", c_sector);
	printf("  %-40s %9.2f MiB/s\n", "core, cached key tree + CBC (as krtcc)", c_cached);
	printf("  %-40s %9.2f MiB/s\n", "core, Kuznechik-CBC under one key", c_cbc);
	printf("  krtcc write / core sector speed: %.3f; read: %.3f\n", w_dev / c_cached,
	       r_dev / c_cached);
	return 0;
}
