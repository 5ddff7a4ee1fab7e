// SPDX-License-Identifier: GPL-2.0
/*
 * Sequential throughput of krtcc devices against the plain-C core doing the
 * same crypto in user space, in the same VM and the same run.
 *
 *   krtcc_bench DEVICE_A DEVICE_B RAW KEYHEX MIB ROUNDS [MAGMA TOKEN]
 *
 * DEVICE_A and DEVICE_B are Kuznechik devices under the data key KEYHEX,
 * RAW the loop device under DEVICE_A (read only, for the byte check).
 * MAGMA and TOKEN, when given, are Magma devices in the standard layout
 * and in the token layout: the cost of the token layout's MAC and
 * records is the ratio of their figures.  The
 * host drifts by tens of percent over a run, so every figure is measured
 * once per round, the rounds one after the other, and each ratio is taken
 * within its round before the median is printed: a drift moves a figure
 * and its anchor together.
 *
 * The core's anchor does what the driver does for each sector: the key
 * tree walked once per run of 64 sectors, the key schedule once per run,
 * then CBC over the 512 bytes with a zero IV through the core routines the
 * driver's cipher calls.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "host/krtcc_storage.h"
#include "krt_core.h"

#define CHUNK	    (1024 * 1024)
#define MAX_ROUNDS  15
#define RAW_SECONDS 1.0

static uint8_t data_key[KRTCC_KEY_SIZE];

static double now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void die(const char *what)
{
	perror(what);
	exit(2);
}

static uint8_t *chunk_buffer(unsigned seed)
{
	uint8_t *buf;
	size_t i;

	if (posix_memalign((void **)&buf, 4096, CHUNK))
		die("posix_memalign");
	for (i = 0; i < CHUNK; i++)
		buf[i] = (uint8_t)(i * 7 + (i >> 9) * 131 + seed);
	return buf;
}

/* One pass of mib MiB from the start, 1 MiB direct I/O; a write ends with fsync. */
static void pass(const char *dev, int mib, int is_write)
{
	uint8_t *buf = chunk_buffer(1);
	int fd = open(dev, (is_write ? O_WRONLY : O_RDONLY) | O_DIRECT), i;

	if (fd < 0)
		die(dev);
	for (i = 0; i < mib; i++) {
		ssize_t r = is_write ? pwrite(fd, buf, CHUNK, (off_t)i * CHUNK) :
				       pread(fd, buf, CHUNK, (off_t)i * CHUNK);
		if (r != CHUNK)
			die(dev);
	}
	if (is_write && fsync(fd))
		die(dev);
	close(fd);
	free(buf);
}

/* MiB/s of one pass over each of n devices at once, one process per device. */
static double passes(const char *const *devs, int n, int mib, int is_write)
{
	pid_t kids[2];
	int go[2], i, st, bad = 0;
	double t0;
	char c = 0;

	if (pipe(go))
		die("pipe");
	for (i = 0; i < n; i++) {
		kids[i] = fork();
		if (kids[i] < 0)
			die("fork");
		if (kids[i] == 0) {
			close(go[1]);
			if (read(go[0], &c, 1) != 1)
				_exit(2);
			pass(devs[i], mib, is_write);
			_exit(0);
		}
	}
	close(go[0]);
	t0 = now();
	for (i = 0; i < n; i++)
		if (write(go[1], &c, 1) != 1)
			die("pipe");
	for (i = 0; i < n; i++) {
		waitpid(kids[i], &st, 0);
		bad |= !WIFEXITED(st) || WEXITSTATUS(st);
	}
	close(go[1]);
	if (bad) {
		fprintf(stderr, "a pass failed\n");
		exit(2);
	}
	return n * mib / (now() - t0);
}

/*
 * MiB/s of reading the raw loop device (memory-backed: its image lies on
 * the VM's tmpfs), passes repeated for at least RAW_SECONDS so that the
 * figure is not a few milliseconds' worth.
 */
static double raw_read(const char *raw, int mib)
{
	double t0 = now(), t;
	int n = 0;

	do {
		pass(raw, mib, 0);
		n++;
		t = now() - t0;
	} while (t < RAW_SECONDS);
	return n * mib / t;
}

/* The core's CBC over one sector in place with a zero IV under g, as krtcc's cipher runs it. */
static void core_sector(const Gost15Context *g, uint8_t *s, int encrypt)
{
	uint8_t iv[16] = { 0 };

	if (encrypt)
		Gost15CbcEncrypt(g, iv, s, s, KRTCC_SECTOR_SIZE);
	else
		Gost15CbcDecrypt(g, iv, s, s, KRTCC_SECTOR_SIZE);
}

/* What the driver computes for count sectors from backing sector first. */
static void core_sectors(CKeyTreeCache *tree, Gost15Context *g, uint64_t first, uint8_t *buf,
			 size_t count, int encrypt)
{
	uint8_t k[KRTCC_KEY_SIZE];
	size_t i;

	for (i = 0; i < count; i++) {
		if (DiversKeyByTLSTREECached(tree, data_key, first + i, k))
			Gost15InitCntx(g, k, sizeof(k));
		core_sector(g, buf + i * KRTCC_SECTOR_SIZE, encrypt);
	}
	krt_wipe(k, sizeof(k));
}

/* MiB/s of the core over mib MiB of device sectors from 0, 1 MiB at a time. */
static double core(int mib, int encrypt)
{
	uint8_t *buf = chunk_buffer(1);
	CKeyTreeCache tree;
	Gost15Context g;
	double t0;
	int i;

	memset(&tree, 0, sizeof(tree));
	t0 = now();
	for (i = 0; i < mib; i++)
		core_sectors(&tree, &g, KRTCC_RESERVED_SECTORS + (uint64_t)i * (CHUNK / 512), buf,
			     CHUNK / 512, encrypt);
	t0 = now() - t0;
	ReleaseKeyTreeCache(&tree);
	Gost15ReleaseCntx(&g);
	free(buf);
	return mib / t0;
}

/*
 * Before any figure counts: the anchor computes what the host-side format
 * code computes (over two runs' boundaries), and the device's first MiB on
 * its backing device is that ciphertext.
 */
static int byte_check(const char *dev, const char *raw)
{
	uint8_t *plain = chunk_buffer(1), *want = chunk_buffer(1), *image = chunk_buffer(0);
	CKeyTreeCache tree;
	Gost15Context g;
	int fd, ok;

	memset(&tree, 0, sizeof(tree));
	pass(dev, 1, 1);
	core_sectors(&tree, &g, KRTCC_RESERVED_SECTORS, want, CHUNK / 512, 1);
	memcpy(image, plain, 160 * 512);
	krtcc_storage_encrypt(calg_kuznechik, data_key, KRTCC_RESERVED_SECTORS, image, 160);
	ok = !memcmp(image, want, 160 * 512);
	if (!ok)
		fprintf(stderr, "the anchor differs from krtcc_storage_encrypt\n");
	fd = open(raw, O_RDONLY | O_DIRECT);
	if (fd < 0 || pread(fd, image, CHUNK, KRTCC_RESERVED_SECTORS * 512) != CHUNK)
		die(raw);
	close(fd);
	if (memcmp(image, want, CHUNK)) {
		fprintf(stderr, "the device's ciphertext differs from the anchor's\n");
		ok = 0;
	}
	ReleaseKeyTreeCache(&tree);
	Gost15ReleaseCntx(&g);
	free(plain);
	free(want);
	free(image);
	return ok;
}

static int cmp_double(const void *a, const void *b)
{
	double x = *(const double *)a, y = *(const double *)b;

	return (x > y) - (x < y);
}

static double median(const double *v, int n)
{
	double s[MAX_ROUNDS];

	memcpy(s, v, n * sizeof(*v));
	qsort(s, n, sizeof(*s), cmp_double);
	return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

/* One line: the figure, its anchor, and the median of their per-round ratios. */
static void line(const char *what, const double *fig, const char *anchor, const double *anc, int n)
{
	double ratio[MAX_ROUNDS] = { 0 }, lo, hi;
	int i;

	for (i = 0; i < n; i++)
		ratio[i] = fig[i] / anc[i];
	lo = hi = ratio[0];
	for (i = 1; i < n; i++) {
		lo = ratio[i] < lo ? ratio[i] : lo;
		hi = ratio[i] > hi ? ratio[i] : hi;
	}
	printf("  %-28s %8.2f MiB/s   %-26s %8.2f MiB/s   ratio %.3f (%.3f-%.3f)\n", what,
	       median(fig, n), anchor, median(anc, n), median(ratio, n), lo, hi);
}

int main(int argc, char **argv)
{
	double w1[MAX_ROUNDS], r1[MAX_ROUNDS], ce[MAX_ROUNDS], cd[MAX_ROUNDS], w2[MAX_ROUNDS],
		r2[MAX_ROUNDS], raw[MAX_ROUNDS], mw[MAX_ROUNDS], mr[MAX_ROUNDS], tw[MAX_ROUNDS],
		tr[MAX_ROUNDS];
	const char *devs[2], *magma = NULL, *token = NULL;
	int mib, rounds, r, i;
	long ncpu;

	if ((argc != 7 && argc != 9) || strlen(argv[4]) != 2 * KRTCC_KEY_SIZE) {
		fprintf(stderr,
			"usage: krtcc_bench DEVICE_A DEVICE_B RAW KEYHEX MIB ROUNDS [MAGMA TOKEN]\n");
		return 2;
	}
	if (argc == 9) {
		magma = argv[7];
		token = argv[8];
	}
	devs[0] = argv[1];
	devs[1] = argv[2];
	for (i = 0; i < KRTCC_KEY_SIZE; i++) {
		unsigned int b;

		if (sscanf(argv[4] + 2 * i, "%2x", &b) != 1)
			return 2;
		data_key[i] = (uint8_t)b;
	}
	mib = atoi(argv[5]);
	rounds = atoi(argv[6]);
	if (mib < 1 || rounds < 1 || rounds > MAX_ROUNDS) {
		fprintf(stderr, "MIB >= 1, ROUNDS 1 to %d\n", MAX_ROUNDS);
		return 2;
	}
	ncpu = sysconf(_SC_NPROCESSORS_ONLN);
	if (!byte_check(devs[0], argv[3]))
		return 1;
	/* the second device's image is written once before its first read */
	passes(devs + 1, 1, mib, 1);
	for (r = 0; r < rounds; r++) {
		w1[r] = passes(devs, 1, mib, 1);
		ce[r] = core(mib, 1);
		r1[r] = passes(devs, 1, mib, 0);
		cd[r] = core(mib, 0);
		w2[r] = passes(devs, 2, mib, 1);
		r2[r] = passes(devs, 2, mib, 0);
		raw[r] = raw_read(argv[3], mib);
		if (token) {
			mw[r] = passes(&magma, 1, mib, 1);
			tw[r] = passes(&token, 1, mib, 1);
			mr[r] = passes(&magma, 1, mib, 0);
			tr[r] = passes(&token, 1, mib, 0);
			fprintf(stderr,
				"round %d: Magma write %.2f, token layout write %.2f, Magma read %.2f, "
				"token layout read %.2f MiB/s\n",
				r + 1, mw[r], tw[r], mr[r], tr[r]);
		}
		fprintf(stderr,
			"round %d: write %.2f, encrypt %.2f, read %.2f, decrypt %.2f, "
			"two writing %.2f, two reading %.2f, raw read %.1f MiB/s\n",
			r + 1, w1[r], ce[r], r1[r], cd[r], w2[r], r2[r], raw[r]);
	}
	printf("krtcc bench: Kuznechik, %d MiB per pass in 1 MiB direct I/O, %d vCPUs, "
	       "median of %d rounds\n",
	       mib, (int)ncpu, rounds);
	line("krtcc write", w1, "core, encrypt as krtcc", ce, rounds);
	line("krtcc read", r1, "core, decrypt as krtcc", cd, rounds);
	line("two devices writing at once", w2, "one device writing", w1, rounds);
	line("two devices reading at once", r2, "one device reading", r1, rounds);
	printf("  %-28s %8.2f MiB/s   (memory-backed: the image is on tmpfs)\n",
	       "raw loop device, read", median(raw, rounds));
	if (token) {
		line("token layout write", tw, "Magma, standard layout", mw, rounds);
		line("token layout read", tr, "Magma, standard layout", mr, rounds);
	}
	return 0;
}
