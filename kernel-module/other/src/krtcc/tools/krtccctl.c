// SPDX-License-Identifier: GPL-2.0
/*
 * krtccctl: drives /dev/krtcc-control the way the daemon does, for tests,
 * benches and the demo.
 *
 *   krtccctl add [-n INDEX] [-a ALG] [-k HEXKEY | --no-keys] BACKING
 *       prints the index of the new device
 *   krtccctl remove INDEX
 *
 * ALG is 1 (Magma), 2 (Kuznechik, the default) or 3 (AES); HEXKEY is 64
 * hex digits.  Exit status 0, or 1 with the error on standard error.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "krtcc/krtcc_ioctl.h"

static int usage(void)
{
	fprintf(stderr, "usage: krtccctl add [-n INDEX] [-a ALG] [-k HEXKEY | --no-keys] BACKING\n"
			"       krtccctl remove INDEX\n");
	return 2;
}

static int parse_key(const char *hex, unsigned char *key)
{
	size_t i;

	if (strlen(hex) != 2 * KRTCC_KEY_SIZE)
		return -1;
	for (i = 0; i < KRTCC_KEY_SIZE; i++) {
		unsigned int b;

		if (sscanf(hex + 2 * i, "%2x", &b) != 1)
			return -1;
		key[i] = (unsigned char)b;
	}
	return 0;
}

static int control(void)
{
	int fd = open(KRTCC_CONTROL_PATH, O_RDWR | O_CLOEXEC);

	if (fd < 0)
		fprintf(stderr, "krtccctl: %s: %s\n", KRTCC_CONTROL_PATH, strerror(errno));
	return fd;
}

static int cmd_add(int argc, char **argv)
{
	struct krtcc_ctl_add_ioctl_param p;
	int i, fd, ret;

	memset(&p, 0, sizeof(p));
	p.n = -1;
	p.is_keys = 1;
	p.alg_id = calg_kuznechik;
	for (i = 2; i < argc - 1; i++) {
		if (!strcmp(argv[i], "-n") && i + 1 < argc - 1) {
			p.n = atoi(argv[++i]);
		} else if (!strcmp(argv[i], "-a") && i + 1 < argc - 1) {
			p.alg_id = atoi(argv[++i]);
		} else if (!strcmp(argv[i], "-k") && i + 1 < argc - 1) {
			if (parse_key(argv[++i], p.data_key))
				return usage();
		} else if (!strcmp(argv[i], "--no-keys")) {
			p.is_keys = 0;
		} else {
			return usage();
		}
	}
	if (i != argc - 1 || strlen(argv[i]) >= sizeof(p.name))
		return usage();
	strcpy(p.name, argv[i]);
	fd = control();
	if (fd < 0)
		return 1;
	ret = ioctl(fd, KRTCC_CTL_ADD, &p);
	if (ret < 0) {
		fprintf(stderr, "krtccctl: add %s: %s\n", p.name, strerror(errno));
		close(fd);
		return 1;
	}
	close(fd);
	memset(p.data_key, 0, sizeof(p.data_key));
	printf("%d\n", p.n);
	return 0;
}

static int cmd_remove(int argc, char **argv)
{
	int fd, ret;

	if (argc != 3)
		return usage();
	fd = control();
	if (fd < 0)
		return 1;
	ret = ioctl(fd, KRTCC_CTL_REMOVE, (unsigned long)(long)atoi(argv[2]));
	if (ret < 0) {
		fprintf(stderr, "krtccctl: remove %s: %s\n", argv[2], strerror(errno));
		close(fd);
		return 1;
	}
	close(fd);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc >= 3 && !strcmp(argv[1], "add"))
		return cmd_add(argc, argv);
	if (argc >= 2 && !strcmp(argv[1], "remove"))
		return cmd_remove(argc, argv);
	return usage();
}
