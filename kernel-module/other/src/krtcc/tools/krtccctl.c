// SPDX-License-Identifier: GPL-2.0
/*
 * krtccctl: drives /dev/krtcc-control the way the daemon does, for tests,
 * benches and the demo.
 *
 *   krtccctl add [-n INDEX] [-a ALG] [-k HEXKEY | --no-keys] BACKING
 *       prints the index of the new device
 *   krtccctl remove INDEX
 *   krtccctl reenc start|pause|cancel [-a ALG] [-k HEXKEY] INDEX
 *   krtccctl info INDEX
 *       prints "R CANCEL IN_PROGRESS ITEMS" of the image's header
 *   krtccctl history INDEX
 *       prints one line per key, newest first: "TIMESTAMP ALG HEXKEY"
 *   krtccctl connect|disconnect [-a ALG] [-k HEXKEY] [-m HEXKEY] [-t HEXKEY] INDEX
 *       hands a device over a hardware token its keys (-k the data key, -m
 *       the MAC key of the token layout) and the token its command key (-t)
 *
 * ALG is 0 (the token layout), 1 (Magma), 2 (Kuznechik, the default) or 3
 * (AES); HEXKEY is 64 hex digits.  Exit status 0, or 1 with the error on
 * standard error.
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
	fprintf(stderr,
		"usage: krtccctl add [-n INDEX] [-a ALG] [-k HEXKEY | --no-keys] BACKING\n"
		"       krtccctl remove INDEX\n"
		"       krtccctl reenc start|pause|cancel [-a ALG] [-k HEXKEY] INDEX\n"
		"       krtccctl info INDEX\n"
		"       krtccctl history INDEX\n"
		"       krtccctl connect|disconnect [-a ALG] [-k HEXKEY] [-m HEXKEY] [-t HEXKEY] INDEX\n");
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

static int device(const char *index)
{
	char path[64];
	int fd;

	snprintf(path, sizeof(path), "%s%d", KRTCC_DEVICE_PATH_PREFIX, atoi(index));
	fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fprintf(stderr, "krtccctl: %s: %s\n", path, strerror(errno));
	return fd;
}

static int cmd_reenc(int argc, char **argv)
{
	static const char *const ops[] = { "start", "cancel", "pause" };
	struct krtcc_ioctl_reenc_param r;
	int i, fd, ret;

	if (argc < 4)
		return usage();
	memset(&r, 0, sizeof(r));
	r.op = -1;
	for (i = 0; i < 3; i++)
		if (!strcmp(argv[2], ops[i]))
			r.op = i;
	if (r.op < 0)
		return usage();
	r.alg_id = calg_kuznechik;
	for (i = 3; i < argc - 1; i++) {
		if (!strcmp(argv[i], "-a") && i + 1 < argc - 1)
			r.alg_id = atoi(argv[++i]);
		else if (!strcmp(argv[i], "-k") && i + 1 < argc - 1 &&
			 !parse_key(argv[i + 1], r.key))
			i++;
		else
			return usage();
	}
	fd = device(argv[argc - 1]);
	if (fd < 0)
		return 1;
	ret = ioctl(fd, KRTCC_IOCTL_REENC, &r);
	memset(r.key, 0, sizeof(r.key));
	if (ret < 0)
		fprintf(stderr, "krtccctl: reenc %s: %s\n", argv[2], strerror(errno));
	close(fd);
	return ret < 0;
}

static int cmd_info(int argc, char **argv)
{
	struct krtcc_ioctl_reenc_info_param info;
	int fd, ret;

	if (argc != 3)
		return usage();
	fd = device(argv[2]);
	if (fd < 0)
		return 1;
	ret = ioctl(fd, KRTCC_IOCTL_REENC_INFO, &info);
	close(fd);
	if (ret < 0) {
		fprintf(stderr, "krtccctl: info: %s\n", strerror(errno));
		return 1;
	}
	printf("%u %u %u %u\n", info.info.reenc_sector, info.info.is_cancel,
	       info.info.is_reenc_in_progress, info.keys_history_size);
	return 0;
}

/* The keys in clear: for the test scripts only. */
static int cmd_history(int argc, char **argv)
{
	struct krtcc_ioctl_reenc_info_param info;
	struct krtcc_ioctl_reenc_keys_history *keys;
	int fd, ret, i, j;

	if (argc != 3)
		return usage();
	fd = device(argv[2]);
	if (fd < 0)
		return 1;
	/* sized from INFO, as the command wants; nothing starts a run in between here */
	ret = ioctl(fd, KRTCC_IOCTL_REENC_INFO, &info);
	keys = ret < 0 ? NULL : calloc(info.keys_history_size, sizeof(*keys));
	if (keys)
		ret = ioctl(fd, KRTCC_IOCTL_REENC_KEYS_HISTORY, keys);
	close(fd);
	if (ret < 0 || !keys) {
		fprintf(stderr, "krtccctl: history: %s\n", strerror(errno));
		free(keys);
		return 1;
	}
	for (i = 0; i < info.keys_history_size; i++) {
		printf("%llu %d ", (unsigned long long)keys[i].timestamp, keys[i].alg_id);
		for (j = 0; j < KRTCC_KEY_SIZE; j++)
			printf("%02x", keys[i].key[j]);
		printf("\n");
	}
	memset(keys, 0, sizeof(*keys) * info.keys_history_size);
	free(keys);
	return 0;
}

static int cmd_connect(int argc, char **argv)
{
	int connect = !strcmp(argv[1], "connect");
	struct krtcc_inbound_drv_context_t in;
	int i, fd, ret;

	memset(&in, 0, sizeof(in));
	in.alg_id = calg_kuznechik;
	for (i = 2; i < argc - 1; i++) {
		unsigned char *key = NULL;

		if (!strcmp(argv[i], "-a") && i + 1 < argc - 1) {
			in.alg_id = atoi(argv[++i]);
			continue;
		}
		if (!strcmp(argv[i], "-k"))
			key = in.data_key;
		else if (!strcmp(argv[i], "-m"))
			key = in.imit_key;
		else if (!strcmp(argv[i], "-t"))
			key = in.drv.cmnd_key;
		if (!key || i + 1 >= argc - 1 || parse_key(argv[++i], key))
			return usage();
	}
	if (i != argc - 1)
		return usage();
	fd = device(argv[i]);
	if (fd < 0)
		return 1;
	ret = ioctl(fd, connect ? SCSI_IOCTL_HIDDEN_CONNECT : SCSI_IOCTL_HIDDEN_DISCONNECT, &in);
	if (ret < 0)
		fprintf(stderr, "krtccctl: %s: %s\n", argv[1], strerror(errno));
	close(fd);
	explicit_bzero(&in, sizeof(in));
	return ret < 0 ? 1 : 0;
}

int main(int argc, char **argv)
{
	if (argc >= 2 && !strcmp(argv[1], "reenc"))
		return cmd_reenc(argc, argv);
	if (argc >= 2 && !strcmp(argv[1], "info"))
		return cmd_info(argc, argv);
	if (argc >= 2 && !strcmp(argv[1], "history"))
		return cmd_history(argc, argv);
	if (argc >= 3 && !strcmp(argv[1], "add"))
		return cmd_add(argc, argv);
	if (argc >= 2 && !strcmp(argv[1], "remove"))
		return cmd_remove(argc, argv);
	if (argc >= 3 && (!strcmp(argv[1], "connect") || !strcmp(argv[1], "disconnect")))
		return cmd_connect(argc, argv);
	return usage();
}
