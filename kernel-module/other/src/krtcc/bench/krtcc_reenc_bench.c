// SPDX-License-Identifier: GPL-2.0
/*
 * The re-encryption rate of a krtcc device, idle and under a sequential
 * read load, beside the device's own sequential read throughput measured
 * in the same run (the anchor).
 *
 *   krtcc_reenc_bench INDEX ROUNDS
 *
 * Each round reads the device once (1 MiB direct I/O), then runs one
 * re-encryption to a fresh key idle and one while a reader goes over the
 * device again and again; the ratios are taken within the round and their
 * median printed.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "krtcc/krtcc_ioctl.h"

#define CHUNK	   (1024 * 1024)
#define MAX_ROUNDS 15

static char path[64];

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

/* One sequential pass over the device; its size in MiB. */
static double read_pass(void)
{
	uint8_t *buf;
	int fd = open(path, O_RDONLY | O_DIRECT);
	off_t off = 0;
	ssize_t r;

	if (fd < 0 || posix_memalign((void **)&buf, 4096, CHUNK))
		die(path);
	while ((r = pread(fd, buf, CHUNK, off)) > 0)
		off += r;
	if (r < 0)
		die(path);
	close(fd);
	free(buf);
	return (double)off / CHUNK;
}

/* Seconds of one whole run to a fresh key. */
static double run(unsigned seed)
{
	struct krtcc_ioctl_reenc_info_param info;
	struct krtcc_ioctl_reenc_param r;
	int fd = open(path, O_RDONLY);
	double t0;

	if (fd < 0)
		die(path);
	memset(&r, 0, sizeof(r));
	r.alg_id = calg_kuznechik;
	r.op = irpop_start;
	for (int i = 0; i < KRTCC_KEY_SIZE; i++)
		r.key[i] = (uint8_t)(seed * 13 + i);
	t0 = now();
	if (ioctl(fd, KRTCC_IOCTL_REENC, &r))
		die("KRTCC_IOCTL_REENC");
	do {
		/* seldom: each INFO waits for the chunk the thread holds */
		usleep(20 * 1000);
		if (ioctl(fd, KRTCC_IOCTL_REENC_INFO, &info))
			die("KRTCC_IOCTL_REENC_INFO");
	} while (info.info.is_reenc_in_progress);
	close(fd);
	return now() - t0;
}

static int cmp(const void *a, const void *b)
{
	double x = *(const double *)a, y = *(const double *)b;

	return (x > y) - (x < y);
}

static double median(double *v, int n)
{
	qsort(v, (size_t)n, sizeof(*v), cmp);
	return v[n / 2];
}

int main(int argc, char **argv)
{
	double seq[MAX_ROUNDS], idle[MAX_ROUNDS], busy[MAX_ROUNDS], ri[MAX_ROUNDS], rb[MAX_ROUNDS];
	int rounds, i;
	double mib = 0;

	if (argc != 3 || (rounds = atoi(argv[2])) < 1 || rounds > MAX_ROUNDS) {
		fprintf(stderr, "usage: krtcc_reenc_bench INDEX ROUNDS (1 to %d)\n", MAX_ROUNDS);
		return 2;
	}
	snprintf(path, sizeof(path), "%s%d", KRTCC_DEVICE_PATH_PREFIX, atoi(argv[1]));
	for (i = 0; i < rounds; i++) {
		double t0 = now();
		pid_t reader;

		mib = read_pass();
		seq[i] = mib / (now() - t0);
		idle[i] = mib / run(2 * (unsigned)i + 1);
		reader = fork();
		if (reader == 0) {
			for (;;)
				read_pass();
		}
		busy[i] = mib / run(2 * (unsigned)i + 2);
		kill(reader, SIGKILL);
		waitpid(reader, NULL, 0);
		ri[i] = idle[i] / seq[i];
		rb[i] = busy[i] / seq[i];
	}
	printf("krtcc re-encryption bench: Kuznechik to Kuznechik, %.0f MiB, %d rounds (medians)\n",
	       mib, rounds);
	printf("  %-34s %8.2f MiB/s\n", "device sequential read (anchor)", median(seq, rounds));
	printf("  %-34s %8.2f MiB/s   ratio %.3f\n", "re-encryption, idle", median(idle, rounds),
	       median(ri, rounds));
	printf("  %-34s %8.2f MiB/s   ratio %.3f\n", "re-encryption, under sequential read",
	       median(busy, rounds), median(rb, rounds));
	return 0;
}
