// SPDX-License-Identifier: GPL-2.0
/*
 * Runs inside the test VM with the GOST modules and krtcc loaded: drives
 * /dev/krtcc-control as the daemon does and checks results, errors, device
 * sizes and the bytes on the image against the host-side sector core.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <linux/loop.h>
#include <linux/nbd.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "faketoken/krtcc_faketoken.h"
#include "host/krtcc_storage.h"
#include "krt_core.h"
#include "krtcc/krtcc_ioctl.h"
#include "krtcc_layout.h"
#include "krtcc_test_hooks.h"
#include "krtcc_zmhx.h"
#include "vmtest.h"

#define MiB (1024 * 1024)

// Byte i of the key is seed*37 + i*11 + 3 cut to 8 bits, so each test's seed gives a fixed key
// that the host-side checks can rebuild.
static void key_of(int seed, uint8_t *k)
{
	for (int i = 0; i < KRTCC_KEY_SIZE; i++)
		k[i] = (uint8_t)(seed * 37 + i * 11 + 3);
}

/* ------------------------------------------------------------- helpers */

static void make_file(const char *path, off_t size, int fill)
{
	// The file is only truncated to size, so without fill it stays sparse and reads back as zeros.
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);

	if (fd < 0 || ftruncate(fd, size)) {
		perror(path);
		exit(2);
	}
	// A fill of -1 leaves the file sparse; any other value is written out in 4096-byte blocks, so
	// the file reads as that byte throughout.
	if (fill >= 0) {
		char buf[4096];
		off_t off;

		memset(buf, fill, sizeof(buf));
		for (off = 0; off < size; off += (off_t)sizeof(buf)) {
			// The last block is cut to what remains: for a 5631-byte file the second block starts
			// at 4096 and writes 1535 bytes.
			size_t n = size - off < (off_t)sizeof(buf) ? (size_t)(size - off) :
								     sizeof(buf);

			if (pwrite(fd, buf, n, off) != (ssize_t)n)
				exit(2);
		}
	}
	close(fd);
}

/* Attaches a file to a free loop device; the device path goes to dev. */
static void loop_attach(const char *file, char *dev, size_t len)
{
	int ctl = open("/dev/loop-control", O_RDWR);
	// LOOP_CTL_GET_FREE returns the number of a free loop device; a negative result or a failed
	// open of the control device ends the run with 2.
	int n = ctl < 0 ? -1 : ioctl(ctl, LOOP_CTL_GET_FREE);
	int lfd, ffd;

	if (n < 0) {
		perror("loop-control");
		exit(2);
	}
	close(ctl);
	snprintf(dev, len, "/dev/loop%d", n);
	lfd = open(dev, O_RDWR);
	ffd = open(file, O_RDWR);
	// Once LOOP_SET_FD has bound the file, both descriptors can be closed: the loop device keeps
	// its own reference to the file.
	if (lfd < 0 || ffd < 0 || ioctl(lfd, LOOP_SET_FD, ffd)) {
		perror(dev);
		exit(2);
	}
	close(ffd);
	close(lfd);
}

static void loop_detach(const char *dev)
{
	// Errors are ignored, so detaching a device that is already free does no harm.
	int fd = open(dev, O_RDWR);

	if (fd >= 0) {
		ioctl(fd, LOOP_CLR_FD, 0);
		close(fd);
	}
}

/* A fresh backing file of size bytes (filled with fill unless -1) on a loop device. */
static void new_backing(const char *file, off_t size, int fill, char *dev, size_t len)
{
	make_file(file, size, fill);
	loop_attach(file, dev, len);
}

// Everything except the index, the backing path (cut to the size of name), the algorithm and the
// data key stays zero, and is_keys is set.
static void fill_record(struct krtcc_ctl_add_ioctl_param *p, int n, const char *path, int alg,
			const uint8_t *key)
{
	memset(p, 0, sizeof(*p));
	p->n = n;
	snprintf(p->name, sizeof(p->name), "%s", path);
	p->is_keys = 1;
	p->alg_id = alg;
	memcpy(p->data_key, key, KRTCC_KEY_SIZE);
}

// Each call opens the control node anew and returns the ioctl's result or -errno, so callers
// compare directly against negative error codes.
static int ctl(unsigned long cmd, unsigned long arg)
{
	int fd = open(KRTCC_CONTROL_PATH, O_RDWR);
	int ret;

	if (fd < 0)
		return -errno;
	ret = ioctl(fd, cmd, arg);
	ret = ret < 0 ? -errno : ret;
	close(fd);
	return ret;
}

static int add_rec(struct krtcc_ctl_add_ioctl_param *p)
{
	// The record is passed by address, so the driver can write the chosen index back into p->n.
	return ctl(KRTCC_CTL_ADD, (unsigned long)p);
}

static int add(int n, const char *path, int alg, const uint8_t *key)
{
	struct krtcc_ctl_add_ioctl_param p;
	int ret;

	fill_record(&p, n, path, alg, key);
	ret = add_rec(&p);
	// On success the index comes from p.n as the driver left it; with n = -5 the driver leaves -5
	// there, which is why that case calls add_rec directly.
	return ret < 0 ? ret : p.n;
}

static int rmv(int n)
{
	// The index is the ioctl's argument itself, not a pointer to it; -1 asks for the lowest
	// existing device.
	return ctl(KRTCC_CTL_REMOVE, (unsigned long)(long)n);
}

static int count_devices(void)
{
	char path[64];
	int i, n = 0;

	// Only krtcc0 to krtcc15 are looked at; a device with a higher index is not counted.
	for (i = 0; i < 16; i++) {
		snprintf(path, sizeof(path), "/sys/block/krtcc%d", i);
		n += access(path, F_OK) == 0;
	}
	return n;
}

/*
 * Whether the block layer shows krtcc<index> over the backing device dev
 * ("/dev/loopN"): the device among its slaves, and it among the backing
 * device's holders.
 */
static int holder_linked(int index, const char *dev)
{
	// The short name is what follows the last slash: "/dev/loop3" gives "loop3".
	const char *name = strrchr(dev, '/') + 1;
	char slave[128], holder[128];
	struct stat st;

	snprintf(slave, sizeof(slave), "/sys/block/krtcc%d/slaves/%s", index, name);
	snprintf(holder, sizeof(holder), "/sys/block/%s/holders/krtcc%d", name, index);
	// lstat rather than stat, since both entries are symbolic links and their presence, not their
	// target, is what is checked.
	return lstat(slave, &st) == 0 && lstat(holder, &st) == 0;
}

/* The entries of the backing device's holders in sysfs. */
static int holders_of(const char *dev)
{
	char path[128];
	struct dirent *e;
	DIR *d;
	int n = 0;

	snprintf(path, sizeof(path), "/sys/block/%s/holders", strrchr(dev, '/') + 1);
	d = opendir(path);
	if (!d)
		return -1;
	// Entries starting with '.', such as "." and "..", are skipped, so the count is the number of
	// holders; -1 means the directory could not be opened.
	while ((e = readdir(d)))
		n += e->d_name[0] != '.';
	closedir(d);
	return n;
}

static long long dev_bytes_path(const char *path)
{
	uint64_t size = 0;
	int fd = open(path, O_RDONLY);

	if (fd < 0)
		return -errno;
	// A failed BLKGETSIZE64 reports size 0 rather than an error, while a failed open reports
	// -errno.
	if (ioctl(fd, BLKGETSIZE64, &size))
		size = 0;
	close(fd);
	return (long long)size;
}

static long long dev_bytes(int index)
{
	char path[64];
	uint64_t size = 0;
	int fd;

	snprintf(path, sizeof(path), "/dev/krtcc%d", index);
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	if (ioctl(fd, BLKGETSIZE64, &size))
		size = 0;
	close(fd);
	return (long long)size;
}

// Direct I/O needs aligned buffers, so every buffer used with O_DIRECT comes from here; an
// allocation failure ends the run with 2.
static void *aligned(size_t n)
{
	void *p = NULL;

	if (posix_memalign(&p, 4096, n))
		exit(2);
	return p;
}

static void pattern(uint8_t *buf, size_t n, unsigned seed)
{
	for (size_t i = 0; i < n; i++)
		buf[i] = (uint8_t)((i >> 9) * 131 + (i & 511) * 7 + seed);
}

/* Writes and reads back n bytes at byte offset off of /dev/krtccN, direct I/O. */
static int dev_rw(int index, off_t off, uint8_t *data, size_t n, int write)
{
	char path[64];
	int fd;
	ssize_t r;

	snprintf(path, sizeof(path), "/dev/krtcc%d", index);
	// O_DIRECT bypasses the page cache, so a read after a write has to come from the device and
	// its decryption.
	fd = open(path, O_RDWR | O_DIRECT);
	if (fd < 0)
		return -errno;
	r = write ? pwrite(fd, data, n, off) : pread(fd, data, n, off);
	// A write counts only if the following fsync succeeds too; a failing fsync sets r to -1 so
	// that errno is what gets reported.
	if (r >= 0 && write && fsync(fd))
		r = -1;
	// A complete transfer gives 0, a failed call -errno, and a short one -EIO.
	r = r == (ssize_t)n ? 0 : (r < 0 ? -errno : -EIO);
	close(fd);
	return (int)r;
}

static int read_file(const char *path, off_t off, uint8_t *buf, size_t n)
{
	int fd = open(path, O_RDONLY);
	ssize_t r;

	if (fd < 0)
		return -errno;
	r = pread(fd, buf, n, off);
	close(fd);
	// A short read is -EIO; whatever partial data arrived in buf is not to be trusted.
	return r == (ssize_t)n ? 0 : -EIO;
}

// The whole result must equal err, so an expected index such as 3 has to match exactly, not just
// be non-negative.
#define CHECK_ERR(expr, err, ...) vt_check((expr) == (err), __VA_ARGS__)

/* ----------------------------------------------------------------- tests */

static void test_control_node(void)
{
	struct stat st;

	// The control node must be a character device with permission bits exactly 0600.
	vt_check(stat(KRTCC_CONTROL_PATH, &st) == 0 && S_ISCHR(st.st_mode) &&
			 (st.st_mode & 0777) == 0600,
		 "control node %s exists with mode 0600", KRTCC_CONTROL_PATH);
	vt_check(ctl(0x4C99, 0) == -ENOSYS, "an unknown control command gives ENOSYS");
}

static void test_add_and_remove(void)
{
	uint8_t key[32], *buf = aligned(4096), *back = aligned(4096);
	struct krtcc_ctl_add_ioctl_param p;
	char a[32], b[32], c[32];
	int ret;

	key_of(1, key);
	new_backing("/tmp/a.img", 8 * MiB, -1, a, sizeof(a));
	new_backing("/tmp/b.img", 8 * MiB, -1, b, sizeof(b));
	new_backing("/tmp/c.img", 8 * MiB, -1, c, sizeof(c));

	fill_record(&p, -1, a, calg_kuznechik, key);
	ret = add_rec(&p);
	// p.n is read back from the record, which the driver filled in with the index it chose.
	vt_check(ret == 0 && p.n == 0,
		 "ADD with n = -1 returns 0 and writes back index 0 (ret %d, n %d)", ret, p.n);
	vt_check(access("/dev/krtcc0", F_OK) == 0, "/dev/krtcc0 exists");
	// The device hides 10 sectors, 5120 bytes, of its backing device: 8 MiB less 5120 is 8383488
	// bytes.
	vt_check(dev_bytes(0) == (8LL * MiB - 5120), "krtcc0 has the backing size less 10 sectors");
	vt_check(holder_linked(0, a) && holders_of(a) == 1,
		 "the block layer shows krtcc0 over its backing device, and nothing else there");

	// The refused ADD over b must leave the existing krtcc0 untouched, which the write and read
	// back just after shows.
	CHECK_ERR(add(0, b, calg_kuznechik, key), -EEXIST, "ADD of the taken index 0 gives EEXIST");
	pattern(buf, 4096, 1);
	vt_check(dev_rw(0, 4096, buf, 4096, 1) == 0 && dev_rw(0, 4096, back, 4096, 0) == 0 &&
			 memcmp(buf, back, 4096) == 0,
		 "device 0 still works after the refused ADD");
	// a is already held by krtcc0, so a second device over the same backing device is refused.
	CHECK_ERR(add(-1, a, calg_kuznechik, key), -EBUSY,
		  "ADD over a backing device another krtcc device holds gives EBUSY");

	// A negative n other than -1 also asks for the lowest free index, here 1, but the driver
	// leaves the record's n as given.
	fill_record(&p, -5, b, calg_kuznechik, key);
	ret = add_rec(&p);
	vt_check(ret == 0 && p.n == -5 && access("/dev/krtcc1", F_OK) == 0,
		 "ADD with n = -5 takes index 1 and leaves -5 in the record");
	CHECK_ERR(add(3, c, calg_kuznechik, key), 3, "ADD with n = 3 creates krtcc3");
	vt_check(holder_linked(1, b) && holder_linked(3, c) && !holder_linked(1, a) &&
			 !holder_linked(3, b) && holders_of(a) == 1,
		 "each device is shown over its own backing device alone");

	CHECK_ERR(rmv(7), -ENODEV, "REMOVE of an unused index gives ENODEV");
	CHECK_ERR(rmv(3), 3, "REMOVE of device 3 returns 3");
	// With devices 0 and 1 still present after 3 went, -1 removes the lowest, 0, and returns that
	// index.
	CHECK_ERR(rmv(-1), 0, "REMOVE of -1 removes the lowest index, 0");
	CHECK_ERR(rmv(0), -ENODEV, "device 0 is gone");
	CHECK_ERR(rmv(1), 1, "REMOVE of device 1 returns 1");
	vt_check(count_devices() == 0, "no krtcc device is left");
	vt_check(holders_of(a) == 0 && holders_of(b) == 0 && holders_of(c) == 0,
		 "and no backing device shows a holder");
	// A device added again over a must be linked again, which shows that the removals took the old
	// links away completely.
	vt_check(add(-1, a, calg_kuznechik, key) == 0 && holder_linked(0, a) && rmv(0) == 0,
		 "a device added again over the same backing device is shown over it");
	loop_detach(a);
	loop_detach(b);
	loop_detach(c);
	free(buf);
	free(back);
}

static void test_add_errors(void)
{
	uint8_t key[32];
	struct krtcc_ctl_add_ioctl_param p;
	char a[32];

	key_of(2, key);
	new_backing("/tmp/e.img", 4 * MiB, -1, a, sizeof(a));

	fill_record(&p, -1, a, calg_kuznechik, key);
	// With is_keys 0 over a plain loop device the ADD has no key to work with and must be refused.
	p.is_keys = 0;
	CHECK_ERR(add_rec(&p), -EINVAL, "ADD without keys gives EINVAL (there is no built-in key)");
	CHECK_ERR(add(-1, a, 4, key), -EINVAL, "ADD with alg_id 4 gives EINVAL");
	CHECK_ERR(add(-1, a, -1, key), -EINVAL, "ADD with alg_id -1 gives EINVAL");
	// calg_zmh2 is taken over a plain loop device; the next check shows that the device then has
	// no metadata area.
	CHECK_ERR(add(-1, a, calg_zmh2, key), 0,
		  "ADD with the token layout over a plain backing device is taken");
	// 4 MiB / 516 is 8128 whole records (8128 × 516 = 4194048, 256 bytes left), so the device has
	// 8128 × 512 = 4161536 bytes.
	vt_check(dev_bytes(0) == 4LL * MiB / 516 * 512,
		 "with a record of 516 bytes per device sector and no metadata");
	CHECK_ERR(rmv(0), 0, "and removed");
	fill_record(&p, -1, a, calg_kuznechik, key);
	// A name filled with 'x' to its last byte has no terminating zero anywhere inside the field.
	memset(p.name, 'x', sizeof(p.name));
	CHECK_ERR(add_rec(&p), -EINVAL,
		  "ADD with a name not terminated in 4096 bytes gives EINVAL");
	CHECK_ERR(add(65536, a, calg_kuznechik, key), -EINVAL, "ADD with index 65536 gives EINVAL");
	CHECK_ERR(add(-1, "/dev/no-such-device", calg_kuznechik, key), -ENOENT,
		  "ADD over a missing backing path gives ENOENT");
	// The image file itself, not its loop device, is given as the backing path.
	CHECK_ERR(add(-1, "/tmp/e.img", calg_kuznechik, key), -ENOTBLK,
		  "ADD over a regular file gives ENOTBLK");
	vt_check(count_devices() == 0, "no failed ADD left a device behind");
	// 65535 is accepted where 65536 was refused, so 65535 is the highest index.
	CHECK_ERR(add(65535, a, calg_kuznechik, key), 65535, "index 65535 is the highest one");
	CHECK_ERR(rmv(65535), 65535, "and it is removed again");
	loop_detach(a);
}

/*
 * An ADD that fails after its disk was added, in the test build (its
 * test_add_fault): add_disk failing late, once the block layer has made
 * the disk's entries and taken them away again, and the record of the
 * holder failing after add_disk.  Neither leaves a device or a link under
 * the backing device, and an ADD of the same index over the same loop
 * device then works and is shown over it.
 */
static int add_fault_arm(const char *step)
{
	// Writing a step name to the test build's module parameter selects where the next ADD is made
	// to fail.
	int fd = open("/sys/module/krtcc/parameters/test_add_fault", O_WRONLY);
	int ok = fd >= 0 && write(fd, step, strlen(step)) == (ssize_t)strlen(step);

	if (fd >= 0)
		close(fd);
	return ok;
}

static void test_add_fails(void)
{
	static const struct {
		const char *step, *what;
	} cases[] = {
		{ "disk", "add_disk failing late" },
		{ "link", "the holder's record failing after add_disk" },
	};
	uint8_t key[32];
	char a[32];

	key_of(9, key);
	new_backing("/tmp/f.img", 4 * MiB, -1, a, sizeof(a));
	// Each case arms one step, expects the ADD to fail with ENOMEM and clean up, then expects a
	// second ADD of the same index to work and link normally.
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char *what = cases[i].what;

		vt_check(add_fault_arm(cases[i].step), "%s: armed", what);
		CHECK_ERR(add(0, a, calg_kuznechik, key), -ENOMEM, "%s: the ADD fails with ENOMEM",
			  what);
		vt_check(access("/sys/block/krtcc0", F_OK) != 0 && holders_of(a) == 0,
			 "%s: no device is left, and no link under %s", what, a);
		// The armed fault is expected to act on one ADD only, so the second ADD of the same case
		// must succeed.
		CHECK_ERR(add(0, a, calg_kuznechik, key), 0,
			  "%s: an ADD of the same index over %s then works", what, a);
		vt_check(holder_linked(0, a) && holders_of(a) == 1, "%s: and is shown over it",
			 what);
		CHECK_ERR(rmv(0), 0, "%s: it is removed", what);
		// The REMOVE must take the holder link away again before the next case arms its fault.
		vt_check(holders_of(a) == 0, "%s: with its link", what);
	}
	loop_detach(a);
}

/* Bits of what an unprivileged child saw. */
enum { EP_ADD = 1, EP_REMOVE = 2, EP_OPEN = 4, EP_BLOCK = 8, EP_NODATA = 16 };

static void test_unprivileged(void)
{
	uint8_t key[32];
	char a[32];
	int status = 0, idx;
	pid_t pid;

	key_of(3, key);
	new_backing("/tmp/p.img", 4 * MiB, -1, a, sizeof(a));
	// The device stays present through the child's checks, so its refusals cannot be put down to a
	// missing device.
	idx = add(-1, a, calg_kuznechik, key);
	pid = fork();
	if (pid == 0) {
		struct krtcc_ctl_add_ioctl_param p;
		struct krtcc_ioctl_reenc_param r;
		// Both descriptors are opened while still root, so the later calls test each ioctl's own
		// permission check rather than the open.
		int cfd = open(KRTCC_CONTROL_PATH, O_RDWR);
		int bfd = open("/dev/krtcc0", O_RDONLY);
		int bits = 0;

		/* opened while privileged, used after giving the privilege up */
		if (setresgid(65534, 65534, 65534) || setresuid(65534, 65534, 65534))
			_exit(100);
		fill_record(&p, -1, a, calg_kuznechik, key);
		if (ioctl(cfd, KRTCC_CTL_ADD, &p) < 0 && errno == EPERM)
			bits |= EP_ADD;
		if (ioctl(cfd, KRTCC_CTL_REMOVE, 0UL) < 0 && errno == EPERM)
			bits |= EP_REMOVE;
		// A fresh open as nobody must fail with EACCES, as the mode 0600 checked in
		// test_control_node requires.
		if (open(KRTCC_CONTROL_PATH, O_RDWR) < 0 && errno == EACCES)
			bits |= EP_OPEN;
		memset(&r, 0, sizeof(r));
		if (ioctl(bfd, KRTCC_IOCTL_REENC, &r) < 0 && errno == EPERM)
			bits |= EP_BLOCK;
		// A zero argument must give EINVAL even without privilege, so the device checks for data
		// before it checks permission.
		if (ioctl(bfd, KRTCC_IOCTL_REENC, 0UL) < 0 && errno == EINVAL)
			bits |= EP_NODATA;
		// The bits go back as the exit status; each bit the child did not set becomes a failed
		// check in the parent.
		_exit(bits);
	}
	waitpid(pid, &status, 0);
	// A child killed by a signal counts as 0, so every check fails.
	status = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
	vt_check(status & EP_ADD, "an unprivileged caller gets EPERM from ADD");
	vt_check(status & EP_REMOVE, "an unprivileged caller gets EPERM from REMOVE");
	vt_check(status & EP_OPEN, "an unprivileged user cannot open the control node");
	vt_check(status & EP_BLOCK,
		 "an unprivileged caller gets EPERM from a key-carrying device ioctl");
	vt_check(status & EP_NODATA, "and EINVAL from one without data, as everyone does");
	CHECK_ERR(rmv(idx), idx, "the device is still there for root to remove");
	loop_detach(a);
}

static void test_device_ioctls(void)
{
	struct krtcc_ioctl_reenc_info_param info;
	uint8_t key[32];
	char a[32];
	int fd, idx;

	key_of(4, key);
	new_backing("/tmp/i.img", 4 * MiB, -1, a, sizeof(a));
	idx = add(-1, a, calg_aes, key);
	fd = open("/dev/krtcc0", O_RDONLY);
	// A fresh AES image has no run in progress, position 0 and one history item, the key it was
	// added with.
	vt_check(ioctl(fd, KRTCC_IOCTL_REENC_INFO, &info) == 0 && info.info.reenc_sector == 0 &&
			 !info.info.is_cancel && !info.info.is_reenc_in_progress &&
			 info.keys_history_size == 1,
		 "INFO on a fresh AES image: idle, one history item");
	vt_check(ioctl(fd, SCSI_IOCTL_HIDDEN_GETSNU, &info) < 0 && errno == ENOTTY,
		 "the token pass-through answers ENOTTY on a device that is not over a token");
	// An unknown command on the device itself must give ENOTTY, unlike the ENOSYS of the control
	// node.
	vt_check(ioctl(fd, 0x4D99, &info) < 0 && errno == ENOTTY,
		 "an unknown device command gives ENOTTY");
	close(fd);
	rmv(idx);
	loop_detach(a);
}

/*
 * A device command without data is refused with EINVAL before anything
 * else looks at it: every command the driver serves, the token's on a
 * device that is not over a token, and commands it does not know, on a
 * device over a plain backing device and on one over the token driver.
 */
static void test_device_ioctls_without_data(void)
{
	static const unsigned long cmds[] = {
		KRTCC_IOCTL_REENC,
		KRTCC_IOCTL_REENC_INFO,
		KRTCC_IOCTL_REENC_KEYS_HISTORY,
		SCSI_IOCTL_HIDDEN_GETSNU,
		SCSI_IOCTL_HIDDEN_GETSTS,
		SCSI_IOCTL_HIDDEN_CONNECT,
		SCSI_IOCTL_HIDDEN_DISCONNECT,
		SCSI_IOCTL_HIDDEN_PROBE,
		0x4D99,
		0x1234,
	};
	uint8_t key[32];
	char a[32];
	int fd;

	key_of(14, key);
	new_backing("/tmp/i.img", 4 * MiB, -1, a, sizeof(a));
	for (int token = 0; token <= 1; token++) {
		// The same commands go first to a device over a plain loop device, then to one over
		// faketoken0, where the token pass-through would otherwise be served.
		CHECK_ERR(add(0, token ? "/dev/faketoken0" : a, calg_kuznechik, key), 0,
			  "%s: device added", token ? "over the token" : "plain");
		fd = open("/dev/krtcc0", O_RDONLY);
		for (size_t i = 0; i < sizeof(cmds) / sizeof(cmds[0]); i++) {
			// errno is saved right after the ioctl, before vt_check can change it; if the device
			// did not open, r stays 0 and every command fails the check.
			int r = fd < 0 ? 0 : ioctl(fd, cmds[i], 0UL), e = errno;

			vt_check(r < 0 && e == EINVAL,
				 "%s: command 0x%lx without data gives EINVAL (%d, errno %d)",
				 token ? "over the token" : "plain", cmds[i], r, e);
		}
		if (fd >= 0)
			close(fd);
		CHECK_ERR(rmv(0), 0, "and the device is removed");
	}
	loop_detach(a);
}

static void test_sizes(void)
{
	struct hd_geometry geo;
	uint8_t key[32], *buf = aligned(512), *back = aligned(512);
	char a[32];
	int idx, fd;

	key_of(5, key);
	// 5632 bytes are exactly 11 sectors: the 10 reserved ones and one for data.
	new_backing("/tmp/s.img", 5632, -1, a, sizeof(a));
	idx = add(-1, a, calg_kuznechik, key);
	vt_check(idx == 0 && dev_bytes(0) == 512, "a 5632-byte backing device gives one sector");
	pattern(buf, 512, 9);
	vt_check(dev_rw(0, 0, buf, 512, 1) == 0 && dev_rw(0, 0, back, 512, 0) == 0 &&
			 memcmp(buf, back, 512) == 0,
		 "that sector is written and read back");
	rmv(idx);
	loop_detach(a);

	// 5631 bytes hold only 10 whole sectors, all reserved, leaving none for data.
	new_backing("/tmp/s.img", 5631, -1, a, sizeof(a));
	CHECK_ERR(add(-1, a, calg_kuznechik, key), -EINVAL,
		  "a 5631-byte backing device gives EINVAL");
	loop_detach(a);

	new_backing("/tmp/s.img", 1024LL * MiB, -1, a, sizeof(a));
	idx = add(-1, a, calg_kuznechik, key);
	// 1 GiB is 2097152 sectors; less the 10 reserved this leaves 2097142.
	vt_check(idx == 0 && dev_bytes(0) == 2097142LL * 512,
		 "a 1 GiB backing device gives 2097142 sectors");
	fd = open("/dev/krtcc0", O_RDONLY);
	// 4 heads of 16 sectors make 64 sectors per cylinder, so 2097142 / 64 gives 32767 cylinders,
	// the remainder dropped.
	vt_check(fd >= 0 && ioctl(fd, HDIO_GETGEO, &geo) == 0 && geo.heads == 4 &&
			 geo.sectors == 16 && geo.cylinders == 2097142 / 64 && geo.start == 0,
		 "geometry: 4 heads, 16 sectors, capacity / 64 cylinders");
	if (fd >= 0)
		close(fd);
	rmv(idx);
	loop_detach(a);
	unlink("/tmp/s.img");
	free(buf);
	free(back);
}

static void test_foreign_image(void)
{
	static uint8_t before[KRTCC_META_SIZE], after[KRTCC_META_SIZE];
	uint8_t key[32];
	char a[32];
	int fd;

	key_of(6, key);
	make_file("/tmp/f.img", 4 * MiB, -1);
	fd = open("/tmp/f.img", O_RDWR);
	// 16 bytes at offset 1024 make the image non-empty without giving it a krtcc signature.
	if (fd < 0 || pwrite(fd, "some file system", 16, 1024) != 16)
		exit(2);
	close(fd);
	// The first KRTCC_META_SIZE bytes are taken before the ADD and compared after it, to show that
	// the refusal wrote nothing.
	read_file("/tmp/f.img", 0, before, sizeof(before));
	loop_attach("/tmp/f.img", a, sizeof(a));
	CHECK_ERR(add(-1, a, calg_kuznechik, key), -EMEDIUMTYPE,
		  "an image that is not empty and has no signature is refused");
	loop_detach(a);
	read_file("/tmp/f.img", 0, after, sizeof(after));
	vt_check(memcmp(before, after, sizeof(before)) == 0, "and left untouched");
	vt_check(count_devices() == 0, "no device is left");
}

/*
 * A header that records a re-encryption in progress at a position past the
 * end of the device, forward or rolling back, with or without a chunk in
 * work, is damaged metadata: ADD refuses it with EUCLEAN like any other
 * damaged area and leaves the image as it was.  A run at the very end (all
 * done but the header) is still taken.
 */
static void test_damaged_position(void)
{
	static uint8_t meta[KRTCC_META_SIZE], after[KRTCC_META_SIZE];
	static const uint32_t cap = 1024;
	const uint32_t past[] = { cap + 1, cap + 300, 0xFFFFFFFFu };
	uint8_t k0[32], k1[32];
	char a[32];

	key_of(15, k0);
	key_of(16, k1);
	// The image has exactly cap + KRTCC_RESERVED_SECTORS sectors, written out as zeros, so a
	// position of cap is the end of the device.
	new_backing("/tmp/d.img", (off_t)(cap + KRTCC_RESERVED_SECTORS) * 512, 0, a, sizeof(a));
	// 14 rows: rows 0 to 11 try the three positions past the end, forward for rows 0-2 and 6-8,
	// roll-back for 3-5 and 9-11, with a chunk in work from row 6 on; rows 12 and 13 put R exactly
	// at cap, forward then roll-back.
	for (int row = 0; row < 3 * 4 + 2; row++) {
		const int at_end = row >= 12;
		const int cancel = at_end ? row - 12 : (row / 3) & 1, osh = at_end ? 0 : row / 6;
		// The positions past the end are cap + 1, cap + 300 and the largest 32-bit value.
		struct krtcc_reenc_shared_state st = { at_end ? cap : past[row % 3], cancel, 1 };
		char what[96];
		int fd, got;

		snprintf(what, sizeof(what), "%s at %u of %u, %s", cancel ? "roll-back" : "forward",
			 st.reenc_sector, cap, osh ? "a chunk in work" : "no chunk in work");
		/* a run from k0 to k1, as far as the header is concerned */
		vt_check(krtcc_meta_init(meta, calg_kuznechik, k0, cap, &krtcc_host_meta_ops) ==
					 0 &&
				 krtcc_meta_push(meta, calg_kuznechik, k0, calg_kuznechik, k1,
						 &krtcc_host_meta_ops) == 0,
			 "%s: metadata made", what);
		// The state and the chunk flag are set over freshly pushed metadata, so only the position
		// and the chunk flag vary between rows.
		krtcc_hdr_put_state(meta, &st);
		meta[KRTCC_HDR_OFF_OSH_VALID] = (uint8_t)osh;
		// With a chunk in work, the 32 bytes after the header get filler in place of a chunk hash.
		if (osh)
			memset(meta + KRTCC_HDR_SIZE, 0xA5, 32);
		fd = open(a, O_RDWR);
		vt_check(fd >= 0 && pwrite(fd, meta, sizeof(meta), 0) == sizeof(meta) &&
				 fsync(fd) == 0,
			 "%s: header written", what);
		if (fd >= 0)
			close(fd);
		// k1 is the key the header's run pushed, the one current in the metadata.
		got = add(-1, a, calg_kuznechik, k1);
		if (at_end) {
			CHECK_ERR(got, 0, "%s: taken (%d)", what, got);
		} else {
			CHECK_ERR(got, -EUCLEAN, "%s: refused with EUCLEAN (%d)", what, got);
			// The metadata area is read back after the refusal and compared with what was written.
			read_file("/tmp/d.img", 0, after, sizeof(after));
			vt_check(!memcmp(meta, after, sizeof(meta)), "%s: the image is untouched",
				 what);
		}
		if (got >= 0)
			rmv(got);
		vt_check(count_devices() == 0, "%s: no device is left", what);
	}
	loop_detach(a);
	unlink("/tmp/d.img");
}

/*
 * The token probe: a backing device whose driver says "KRT" gets a device
 * that stays closed (CONNECT opens it: the token tests) and is left
 * untouched; a driver with no ioctl is not asked and serves as usual.
 */
static void test_token_probe(void)
{
	static uint8_t before[8192], after[8192];
	uint8_t key[32], *buf = aligned(4096), *back = aligned(4096);
	struct krtcc_ctl_add_ioctl_param p;

	key_of(8, key);
	read_file("/dev/faketoken0", 0, before, sizeof(before));
	CHECK_ERR(add(-1, "/dev/faketoken0", calg_kuznechik, key), 0,
		  "a device of the token driver is made with keys");
	vt_check(holders_of("/dev/faketoken0") == 0,
		 "the token, which it does not hold until CONNECT, shows no holder");
	vt_check(dev_bytes(0) == 1LL * MiB - 5120 && dev_rw(0, 0, buf, 512, 0) == -EIO,
		 "in the standard layout, and closed for I/O");
	CHECK_ERR(rmv(0), 0, "and removed");
	fill_record(&p, -1, "/dev/faketoken0", calg_kuznechik, key);
	p.is_keys = 0;
	CHECK_ERR(add_rec(&p), 0, "also without keys");
	vt_check(dev_bytes(0) == 1LL * MiB / 516 * 512 && dev_rw(0, 0, buf, 512, 0) == -EIO,
		 "then in the token layout, and closed for I/O");
	CHECK_ERR(rmv(0), 0, "and removed");
	read_file("/dev/faketoken0", 0, after, sizeof(after));
	vt_check(!memcmp(before, after, sizeof(before)) && count_devices() == 0,
		 "the token device is left untouched and no device is left");
	CHECK_ERR(add(-1, "/dev/faketoken1", calg_kuznechik, key), 0,
		  "a backing driver without an ioctl is not probed and is taken");
	pattern(buf, 4096, 5);
	vt_check(dev_rw(0, 0, buf, 4096, 1) == 0 && dev_rw(0, 0, back, 4096, 0) == 0 &&
			 !memcmp(buf, back, 4096),
		 "and it serves reads and writes");
	rmv(0);
	free(buf);
	free(back);
}

/*
 * Data written through the device read back, and the image holds exactly
 * what the host-side core computes: the header and each sector's ciphertext.
 */
static void test_on_disk_format(int alg)
{
	// n is 266240 bytes, 520 sectors, crossing several runs of 64 sectors; far is 3 MiB, device
	// sector 6144.
	const size_t n = 256 * 1024 + 4096;
	const off_t far = 3 * MiB;
	static uint8_t meta[KRTCC_META_SIZE], want_meta[KRTCC_META_SIZE];
	uint8_t key[32], other[32], *data = aligned(n), *back = aligned(n), *image = malloc(n);
	struct krtcc_chain ch;
	char a[32];
	int idx;

	key_of(10 + alg, key);
	key_of(20 + alg, other);
	// A zeroed image, with zeros written out, is one the ADD may initialise.
	new_backing("/tmp/d.img", 4 * MiB, 0, a, sizeof(a));
	idx = add(-1, a, alg, key);
	vt_check(idx == 0, "alg %d: a zeroed image is taken and initialised", alg);
	pattern(data, n, (unsigned)alg);
	vt_check(dev_rw(0, 0, data, n, 1) == 0 && dev_rw(0, far, data, 4096, 1) == 0,
		 "alg %d: data written through /dev/krtcc0", alg);
	vt_check(dev_rw(0, 0, back, n, 0) == 0 && memcmp(data, back, n) == 0,
		 "alg %d: and read back", alg);

	/* the header: what the host builds, with the driver's timestamp */
	read_file("/tmp/d.img", 0, meta, sizeof(meta));
	// The capacity the driver records is 4 MiB / 512 - 10 = 8182 device sectors.
	krtcc_meta_init(want_meta, alg, key, (uint32_t)(4 * MiB / 512 - 10), &krtcc_host_meta_ops);
	// Only the 4 bytes at the chain's first offset are taken from the driver's header; every other
	// byte must match what the host builds.
	if (krtcc_meta_chain(want_meta, krtcc_hash_size(alg), &ch) == 0)
		memcpy(want_meta + ch.first, meta + ch.first, 4);
	vt_check_bytes(meta, want_meta, sizeof(meta),
		       "header and key history as the host builds them");

	/* the data: backing sector = device sector + 10 */
	read_file("/tmp/d.img", 5120, image, n);
	memcpy(back, data, n);
	// Encrypting the copy in place from backing sector 10 gives the expected ciphertext of all 520
	// sectors in one call.
	krtcc_storage_encrypt(alg, key, 10, back, n / 512);
	vt_check(memcmp(image, back, n) == 0,
		 "alg %d: each sector holds the host core's ciphertext", alg);
	read_file("/tmp/d.img", 5120 + far, image, 4096);
	memcpy(back, data, 4096);
	// Device sector 6144 lies at backing sector 6154; the 4096 bytes there are 8 sectors.
	krtcc_storage_encrypt(alg, key, 10 + far / 512, back, 8);
	vt_check(memcmp(image, back, 4096) == 0, "alg %d: also at device sector %lld", alg,
		 (long long)(far / 512));
	CHECK_ERR(rmv(idx), 0, "alg %d: removed", alg);

	/* a second ADD of the image */
	CHECK_ERR(add(-1, a, alg, other), -EKEYREJECTED, "alg %d: another key is refused", alg);
	// The other algorithm is Kuznechik for an AES image and AES otherwise, under the right key.
	CHECK_ERR(add(-1, a, alg == calg_aes ? calg_kuznechik : calg_aes, key), -EKEYREJECTED,
		  "alg %d: another algorithm is refused", alg);
	// meta still holds the header read before the refusals; want_meta is reused here for the
	// header after them.
	read_file("/tmp/d.img", 0, want_meta, sizeof(want_meta));
	vt_check(memcmp(meta, want_meta, sizeof(meta)) == 0,
		 "alg %d: refusals leave the header alone", alg);
	vt_check(holders_of(a) == 0, "alg %d: and leave no holder on the backing device", alg);
	idx = add(-1, a, alg, key);
	memset(back, 0, n);
	// back is zeroed first, so the comparison cannot pass on data left over from the last check.
	vt_check(idx == 0 && dev_rw(0, 0, back, n, 0) == 0 && memcmp(data, back, n) == 0,
		 "alg %d: the same key reads the same data again", alg);
	rmv(idx);
	loop_detach(a);
	free(data);
	free(back);
	free(image);
}

static void test_remove_while_open(void)
{
	uint8_t key[32], *buf = aligned(4096), *back = aligned(4096);
	char a[32], b[32];
	int fd, idx;

	key_of(7, key);
	new_backing("/tmp/o.img", 4 * MiB, -1, a, sizeof(a));
	new_backing("/tmp/o2.img", 4 * MiB, -1, b, sizeof(b));
	idx = add(-1, a, calg_kuznechik, key);
	// The descriptor stays open across the REMOVE to show what an old descriptor sees afterwards.
	fd = open("/dev/krtcc0", O_RDWR | O_DIRECT);
	vt_check(fd >= 0 && pwrite(fd, memset(buf, 7, 4096), 4096, 0) == 4096,
		 "device open and written");
	CHECK_ERR(rmv(idx), idx, "REMOVE of an open device succeeds");
	vt_check(holders_of(a) == 0, "and its backing device shows no holder any more");
	// A read of the removed device may return 0 or fail, and a write must fail.
	vt_check(pread(fd, buf, 4096, 0) <= 0 && pwrite(fd, buf, 4096, 0) < 0,
		 "the removed device reads nothing and takes no write");
	vt_check(ioctl(fd, KRTCC_IOCTL_REENC_INFO, buf) < 0 && errno == ENXIO,
		 "device commands on the removed device give ENXIO");
	/* its index stays taken while the old device is still open */
	CHECK_ERR(add(idx, a, calg_kuznechik, key), -EEXIST,
		  "an ADD of its index gives EEXIST while it is still open");
	// With index idx still held by the open descriptor, the next ADD gets idx + 1.
	CHECK_ERR(add(-1, b, calg_kuznechik, key), idx + 1, "a new device gets the next index");
	pattern(buf, 4096, 11);
	vt_check(dev_rw(idx + 1, 0, buf, 4096, 1) == 0 && dev_rw(idx + 1, 0, back, 4096, 0) == 0 &&
			 !memcmp(buf, back, 4096) && pread(fd, back, 4096, 0) <= 0,
		 "the new device serves I/O and the old descriptor still fails");
	close(fd);
	CHECK_ERR(rmv(idx + 1), idx + 1, "the new device is removed");
	// Once the old descriptor is closed, the ADD over a gets idx back.
	CHECK_ERR(add(-1, a, calg_kuznechik, key), idx,
		  "once the old device is closed, its index and backing device are free again");
	rmv(idx);
	loop_detach(a);
	loop_detach(b);
	free(buf);
	free(back);
}

/* ------------------------------------------- key history (test build) */

static int key_change_on(int index, int op, int alg, const uint8_t *key)
{
	struct krtcc_test_keys req;
	char path[64];
	int fd, ret;

	snprintf(path, sizeof(path), "/dev/krtcc%d", index);
	fd = open(path, O_RDONLY);
	memset(&req, 0, sizeof(req));
	req.op = op;
	req.alg = alg;
	if (key)
		memcpy(req.key, key, KRTCC_KEY_SIZE);
	// A failed open leaves ret at -1, so the function returns the open's -errno as well.
	ret = fd < 0 ? -1 : ioctl(fd, KRTCC_IOCTL_TEST_KEYS, &req);
	ret = ret < 0 ? -errno : ret;
	if (fd >= 0)
		close(fd);
	return ret;
}

static int key_change(int op, int alg, const uint8_t *key)
{
	return key_change_on(0, op, alg, key);
}

/* The image's history: its number of items, and its keys newest first. */
static int image_keys(const char *image, int alg, const uint8_t *key,
		      struct krtcc_ioctl_reenc_keys_history *out, int max)
{
	static uint8_t meta[KRTCC_META_SIZE];

	if (read_file(image, 0, meta, sizeof(meta)))
		return -EIO;
	// The history is read from the image itself and unwrapped with the key given, not asked of the
	// device.
	return krtcc_meta_keys(meta, alg, key, out, max, &krtcc_host_meta_ops);
}

/* A sector written through the device lands under (alg, key). */
static int written_under(int alg, const uint8_t *key, unsigned seed)
{
	uint8_t *data = aligned(4096), *want = aligned(4096), *got = aligned(4096);
	int ok;

	pattern(data, 4096, seed);
	memcpy(want, data, 4096);
	// Device sector 64 lies at backing sector 74, so the pattern encrypted for 8 sectors from 74
	// is what the image must hold there.
	krtcc_storage_encrypt(alg, key, 10 + 64, want, 8);
	// The write goes through the device at byte 32768 with direct I/O and fsync, then the image
	// file is read at 5120 + 32768.
	ok = dev_rw(0, 64 * 512, data, 4096, 1) == 0 &&
	     read_file("/tmp/k.img", 5120 + 64 * 512, got, 4096) == 0 &&
	     memcmp(got, want, 4096) == 0;
	free(data);
	free(want);
	free(got);
	return ok;
}

static void test_key_history(void)
{
	// 80 slots, more than the 70-item limit, so a history longer than the limit would show.
	static struct krtcc_ioctl_reenc_keys_history keys[80];
	static uint8_t before[KRTCC_META_SIZE], after[KRTCC_META_SIZE];
	uint8_t k0[32], k1[32], kn[32], last[32];
	struct krtcc_test_keys req;
	int i, n, ret, fd, pushed = 0;
	char a[32];
	pid_t io;

	key_of(40, k0);
	key_of(41, k1);
	new_backing("/tmp/k.img", 4 * MiB, 0, a, sizeof(a));
	CHECK_ERR(add(-1, a, calg_kuznechik, k0), 0, "device with key 0 (Kuznechik)");

	// After a push of AES k1, the image keeps k0 under k1, so it is read with k1 and k0 comes back
	// second.
	CHECK_ERR(key_change(krtcc_test_push, calg_aes, k1), 0, "push of key 1 (AES)");
	n = image_keys("/tmp/k.img", calg_aes, k1, keys, 80);
	vt_check(n == 2 && !memcmp(keys[0].key, k1, 32) && !memcmp(keys[1].key, k0, 32) &&
			 keys[1].alg_id == calg_kuznechik,
		 "the image's history is key 1, then key 0 unwrapped with key 1 (%d items)", n);
	vt_check(written_under(calg_aes, k1, 1), "the device now writes under key 1");

	CHECK_ERR(key_change(krtcc_test_pop, 0, NULL), 0, "pop");
	n = image_keys("/tmp/k.img", calg_kuznechik, k0, keys, 80);
	vt_check(n == 1 && !memcmp(keys[0].key, k0, 32), "the history is key 0 alone again");
	vt_check(written_under(calg_kuznechik, k0, 2), "the device writes under key 0 again");

	read_file("/tmp/k.img", 0, before, sizeof(before));
	// With a single key there is no previous key, so push_old must leave the metadata byte for
	// byte as it was.
	CHECK_ERR(key_change(krtcc_test_push_old, 0, NULL), 0,
		  "push of the previous key with one key");
	read_file("/tmp/k.img", 0, after, sizeof(after));
	vt_check(!memcmp(before, after, sizeof(before)), "changes nothing");

	// The result is not checked here; the next assertions show its effect through the history.
	key_change(krtcc_test_push, calg_magma, k1);
	CHECK_ERR(key_change(krtcc_test_push_old, 0, NULL), 0,
		  "push of the previous key after a push");
	n = image_keys("/tmp/k.img", calg_kuznechik, k0, keys, 80);
	vt_check(n == 3 && !memcmp(keys[0].key, k0, 32) && !memcmp(keys[1].key, k1, 32) &&
			 keys[1].alg_id == calg_magma && !memcmp(keys[2].key, k0, 32),
		 "the history is key 0, key 1 (Magma), key 0");
	vt_check(written_under(calg_kuznechik, k0, 3), "and the device writes under key 0");

	/* I/O keeps running while keys change under it */
	io = fork();
	if (io == 0) {
		uint8_t *buf = aligned(65536);
		int fd = open("/dev/krtcc0", O_RDWR | O_DIRECT), bad = 0;

		for (i = 0; i < 400 && fd >= 0; i++) {
			// 48 blocks of 64 KiB, 3 MiB, inside the device area of the 4 MiB image, written and
			// read back 400 times in turn.
			off_t off = (off_t)(i % 48) * 65536;

			pattern(buf, 65536, (unsigned)i);
			bad |= pwrite(fd, buf, 65536, off) != 65536 ||
			       pread(fd, buf, 65536, off) != 65536;
		}
		_exit(fd < 0 || bad);
	}
	for (i = 0, ret = 0; i < 20 && !ret; i++) {
		key_of(50 + i, kn);
		// Kuznechik and AES pushes alternate, each popped at once, so the history ends at the
		// three items it had before.
		ret = key_change(krtcc_test_push, i % 2 ? calg_aes : calg_kuznechik, kn);
		if (!ret)
			ret = key_change(krtcc_test_pop, 0, NULL);
	}
	vt_check(ret == 0, "20 pushes and pops while the device is busy");
	waitpid(io, &ret, 0);
	vt_check(WIFEXITED(ret) && WEXITSTATUS(ret) == 0,
		 "every read and write of the busy device succeeded");

	/* the 70-item limit: a push that finds no room changes nothing */
	memcpy(last, k0, 32);
	// Up to 80 pushes, before is read ahead of each so that it holds the metadata just before the
	// refused one; from three items, 67 pushes reach 70 and the 68th is refused.
	for (i = 0; i < 80; i++) {
		key_of(100 + i, kn);
		read_file("/tmp/k.img", 0, before, sizeof(before));
		ret = key_change(krtcc_test_push, calg_kuznechik, kn);
		if (ret)
			break;
		// last holds the latest accepted key; after the loop kn holds the refused one.
		memcpy(last, kn, 32);
		pushed++;
	}
	n = image_keys("/tmp/k.img", calg_kuznechik, last, keys, 80);
	vt_check(ret == -ENOMEM && n == 70, "pushes stop at 70 items with ENOMEM (%d, %d items)",
		 ret, n);
	read_file("/tmp/k.img", 0, after, sizeof(after));
	vt_check(!memcmp(before, after, sizeof(before)),
		 "the refused push left the metadata alone");
	vt_check(written_under(calg_kuznechik, last, 4), "and the device on its key (push %d)",
		 pushed);

	/* a key change on a device that is gone touches nothing of it */
	fd = open("/dev/krtcc0", O_RDONLY);
	CHECK_ERR(rmv(0), 0, "removed");
	memset(&req, 0, sizeof(req));
	req.op = krtcc_test_push;
	req.alg = calg_kuznechik;
	memcpy(req.key, k1, 32);
	vt_check(fd >= 0 && ioctl(fd, KRTCC_IOCTL_TEST_KEYS, &req) < 0 && errno == ENXIO,
		 "a key change through a descriptor of the removed device gives ENXIO");
	if (fd >= 0)
		close(fd);
	// kn is the refused key, which never became the image's key.
	CHECK_ERR(add(-1, a, calg_kuznechik, kn), -EKEYREJECTED,
		  "the refused key is not the image's key");
	CHECK_ERR(add(-1, a, calg_kuznechik, last), 0, "the last pushed key is");
	rmv(0);
	loop_detach(a);
}

/*
 * Control commands from several processes at once: each ADD gets an index
 * of its own and each REMOVE takes away exactly the device it names.
 */
static void test_concurrent_control(void)
{
	enum { PROCS = 4, ROUNDS = 8 };
	pid_t kids[PROCS];
	char loop[PROCS][32], file[64];
	uint8_t key[32];
	int i, good = 0;

	key_of(70, key);
	for (i = 0; i < PROCS; i++) {
		snprintf(file, sizeof(file), "/tmp/cc%d.img", i);
		// Each process gets its own 1 MiB backing device, so its ADDs never compete for a backing
		// device.
		new_backing(file, 1 * MiB, 0, loop[i], sizeof(loop[i]));
	}
	for (i = 0; i < PROCS; i++) {
		kids[i] = fork();
		if (kids[i] == 0) {
			int r, bad = 0;

			// A child stuck in the driver is killed by SIGALRM after 90 seconds and so counts as
			// failed.
			alarm(90);
			for (r = 0; r < ROUNDS && !bad; r++) {
				int idx = add(-1, loop[i], calg_kuznechik, key);

				// Each round must give an index whose device has 1 MiB less 5120 bytes, and REMOVE
				// of it must return that same index.
				bad = idx < 0 || dev_bytes(idx) != 1 * MiB - 5120 ||
				      rmv(idx) != idx;
			}
			_exit(bad);
		}
	}
	for (i = 0; i < PROCS; i++) {
		int st = 0;

		waitpid(kids[i], &st, 0);
		// A child counts only if it exited by itself with status 0.
		good += WIFEXITED(st) && WEXITSTATUS(st) == 0;
	}
	vt_check(good == PROCS && count_devices() == 0,
		 "%d processes adding and removing devices at once: %d of them saw only their own",
		 PROCS, good);
	for (i = 0; i < PROCS; i++)
		loop_detach(loop[i]);
}

/* ------------------------------------------------ removal under load */

enum load_kind { LOAD_DIRECT, LOAD_BUFFERED, LOAD_COMMANDS, LOAD_KEYS };

/*
 * One child that keeps device index busy until the device goes, then ends
 * by itself: direct I/O of many sizes (a 1 MiB one is split), buffered
 * writes left for the removal to flush, opens with device commands, or (test
 * build) key changes.  An alarm turns a child that hangs into a failure.
 */
static void load_child(int index, enum load_kind kind, unsigned seed, const uint8_t *key2)
{
	// Sizes that are not multiples of 4096, such as 1536 and 65536 + 512, mix with whole pages and
	// a 1 MiB request.
	static const size_t sizes[] = { 512, 4096, 1536, 65536 + 512, 262144, 1048576 };
	uint8_t *buf = aligned(1 << 20);
	char path[64];
	unsigned i;

	alarm(90);
	snprintf(path, sizeof(path), "/dev/krtcc%d", index);
	for (i = 0;; i++) {
		size_t n = sizes[(i + seed) % (sizeof(sizes) / sizeof(sizes[0]))];
		// Offsets are whole multiples of 64 KiB up to 95 of them; 95 × 64 KiB plus 1 MiB is
		// 7274496 bytes, inside the device area.
		off_t off = (off_t)((seed * 7 + i * 13) % 96) * 65536;
		struct hd_geometry geo;
		uint64_t size;
		int fd, bad = 0;

		pattern(buf, n, seed + i);
		switch (kind) {
		case LOAD_DIRECT:
		case LOAD_BUFFERED:
			fd = open(path, O_RDWR | (kind == LOAD_DIRECT ? O_DIRECT : 0));
			// A failed open means the device is gone, the expected end, so the child exits 0.
			if (fd < 0)
				_exit(0);
			bad = pwrite(fd, buf, n, off) != (ssize_t)n ||
			      pread(fd, buf, n, off) != (ssize_t)n ||
			      (kind == LOAD_BUFFERED && i % 8 == 7 && fsync(fd));
			close(fd);
			break;
		case LOAD_COMMANDS:
			fd = open(path, O_RDONLY);
			if (fd < 0)
				_exit(0);
			// ENXIO from INFO also means the device is gone, and ends the child like any other
			// failure.
			bad = ioctl(fd, BLKGETSIZE64, &size) || ioctl(fd, HDIO_GETGEO, &geo) ||
			      (ioctl(fd, KRTCC_IOCTL_REENC_INFO, buf) < 0 && errno == ENXIO);
			close(fd);
			break;
		case LOAD_KEYS:
			bad = key_change_on(index, krtcc_test_push, calg_kuznechik, key2) ||
			      key_change_on(index, krtcc_test_pop, 0, NULL);
			break;
		}
		// Any failure is taken as the device going away and the child exits 0, so only a hang cut
		// short by the alarm shows as failure in the parent.
		if (bad)
			_exit(0);
	}
}

/*
 * Devices removed while they are busy, round after round: every removal
 * returns, every loader ends by itself, and each image is still a valid
 * image of its key afterwards.
 */
static void test_remove_under_load(int rounds, int with_keys)
{
	enum { DEVS = 2, PER_DEV = 5 };
	uint8_t key[32], key2[32];
	char loop[DEVS][32], file[64];
	pid_t kids[DEVS * PER_DEV];
	int r, d, k, nkids, removed, ended, readded;
	struct timeval t0, t1;

	key_of(60, key);
	key_of(61, key2);
	for (d = 0; d < DEVS; d++) {
		snprintf(file, sizeof(file), "/tmp/load%d.img", d);
		new_backing(file, 8 * MiB, 0, loop[d], sizeof(loop[d]));
	}
	for (r = 0; r < rounds; r++) {
		removed = ended = readded = 0;
		nkids = 0;
		for (d = 0; d < DEVS; d++) {
			// Devices take fixed indexes 0 and 1, so the loaders know their paths.
			int idx = add(d, loop[d], calg_kuznechik, key);

			if (idx != d && with_keys && add(d, loop[d], calg_kuznechik, key2) == d)
				idx = d; /* a key change was current when it went */
			readded += idx == d;
			for (k = 0; k < PER_DEV; k++) {
				// Per device, children 0 and 1 do direct I/O, 2 buffered I/O, 3 commands, and 4
				// key changes with with_keys or direct I/O without.
				enum load_kind kind = k < 2	? LOAD_DIRECT :
						      k == 2	? LOAD_BUFFERED :
						      k == 3	? LOAD_COMMANDS :
						      with_keys ? LOAD_KEYS :
								  LOAD_DIRECT;
				pid_t pid = fork();

				// load_child never returns: it loops until one of its _exit calls.
				if (pid == 0)
					load_child(d, kind, (unsigned)(r * 31 + d * 7 + k), key2);
				kids[nkids++] = pid;
			}
		}
		// 800 ms of load before the removals start.
		usleep(800 * 1000);
		gettimeofday(&t0, NULL);
		for (d = 0; d < DEVS; d++)
			removed += rmv(d) == d;
		gettimeofday(&t1, NULL);
		for (k = 0; k < nkids; k++) {
			int st = 0;

			waitpid(kids[k], &st, 0);
			// A loader counts as ended only if it exited by itself with status 0, not killed by
			// its alarm.
			ended += WIFEXITED(st) && WEXITSTATUS(st) == 0;
		}
		vt_check(readded == DEVS && removed == DEVS && ended == nkids,
			 "round %d%s: %d of %d busy devices (re)added and removed in %ld ms, "
			 "%d of %d loaders ended by themselves",
			 r + 1, with_keys ? " (key changes)" : "", removed, DEVS,
			 (long)((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_usec - t0.tv_usec) / 1000),
			 ended, nkids);
	}
	vt_check(count_devices() == 0, "no device is left after the removals under load");
	for (d = 0; d < DEVS; d++)
		loop_detach(loop[d]);
}

/* ---------------------------------------------- many writers at once */

/*
 * The extents the writers cover, one after the other from the device's
 * start to its end: sizes that cross runs of 64 sectors and pages at odd
 * places, so most start inside a run (seven sizes, so that each writer
 * gets each size).  Extent i goes to the writer i modulo their number
 * and holds pattern(seed i).
 */
static size_t writer_extent(unsigned i, off_t off, off_t end)
{
	// Sizes such as 33280 (65 sectors) and 65536 + 512 start most extents inside a run of 64
	// sectors and off page boundaries.
	static const size_t sizes[] = { 512, 33280, 1536, 65536 + 512, 4096, 1048576, 262144 };
	size_t n = sizes[i % (sizeof(sizes) / sizeof(sizes[0]))];

	// The last extent is cut to what remains before end.
	return end - off < (off_t)n ? (size_t)(end - off) : n;
}

/*
 * Writes its extents of device index (direct I/O, or buffered with one
 * fsync at the end) and reads each back; exits 0 when every one came back
 * as written and the fsync reported no error.
 */
static void writer_child(int index, int w, int writers, int direct, off_t end)
{
	uint8_t *buf = aligned(1 << 20), *back = aligned(1 << 20);
	char path[64];
	unsigned i;
	off_t off;
	int fd, bad = 0;

	alarm(120);
	snprintf(path, sizeof(path), "/dev/krtcc%d", index);
	fd = open(path, O_RDWR | (direct ? O_DIRECT : 0));
	if (fd < 0)
		_exit(1);
	// Every writer walks all extents so the offsets stay in step, but writes only those whose
	// index modulo writers is its own number.
	for (i = 0, off = 0; off < end; off += (off_t)writer_extent(i, off, end), i++) {
		size_t n = writer_extent(i, off, end);

		if (i % (unsigned)writers != (unsigned)w)
			continue;
		// The seed is i*3 + index; the parent rebuilds the expected data with the same seed.
		pattern(buf, n, i * 3 + (unsigned)index);
		if (pwrite(fd, buf, n, off) != (ssize_t)n ||
		    pread(fd, back, n, off) != (ssize_t)n || memcmp(buf, back, n)) {
			printf("krtcc%d: %zu bytes at %lld not written or read back (%s)\n", index,
			       n, (long long)off, strerror(errno));
			bad = 1;
		}
	}
	// For buffered writers this fsync is what pushes the data to the device; an error here fails
	// the writer.
	if (fsync(fd)) {
		printf("krtcc%d: fsync: %s\n", index, strerror(errno));
		bad = 1;
	}
	close(fd);
	_exit(bad);
}

/*
 * Two devices under different keys and algorithms, each written by several
 * processes at once (as many as there are CPUs), so that pieces of many
 * bios are in the pipelines together: the first with direct I/O, the second
 * buffered (the extents share pages, which direct and buffered writers on
 * one device would overwrite in each other's place).  Afterwards every
 * sector of both images must be what the host-side core makes of the data
 * the writers wrote.
 */
static void test_many_writers(void)
{
	enum { DEVS = 2 };
	static const int algs[DEVS] = { calg_kuznechik, calg_magma };
	// end is 8 MiB less 5120 bytes, 8383488 bytes or 16374 device sectors.
	const off_t image = 8 * MiB, end = image - KRTCC_RESERVED_SECTORS * 512;
	int writers = (int)sysconf(_SC_NPROCESSORS_ONLN), d, w, ok, nkids = 0, ended = 0;
	uint8_t key[DEVS][32], *want = malloc(end), *got = malloc(end);
	char loop[DEVS][32], file[64];
	pid_t kids[64];
	unsigned i;
	off_t off;

	// Clamped to 2 to 16 writers per device, so at most 32 children fit in kids.
	if (writers < 2)
		writers = 2;
	if (writers > 16)
		writers = 16;
	for (d = 0; d < DEVS; d++) {
		key_of(80 + d, key[d]);
		snprintf(file, sizeof(file), "/tmp/writers%d.img", d);
		new_backing(file, image, 0, loop[d], sizeof(loop[d]));
		vt_check(add(d, loop[d], algs[d], key[d]) == d, "device %d (alg %d) added", d,
			 algs[d]);
	}
	for (d = 0; d < DEVS; d++) {
		for (w = 0; w < writers; w++) {
			pid_t pid = fork();

			// Device 0 is written with direct I/O, device 1 buffered.
			if (pid == 0)
				writer_child(d, w, writers, d == 0, end);
			kids[nkids++] = pid;
		}
	}
	for (w = 0; w < nkids; w++) {
		int st = 0;

		waitpid(kids[w], &st, 0);
		ended += WIFEXITED(st) && WEXITSTATUS(st) == 0;
	}
	vt_check(ended == nkids, "%d of %d writers (%d per device) read back what they wrote",
		 ended, nkids, writers);
	for (d = 0; d < DEVS; d++) {
		CHECK_ERR(rmv(d), d, "device %d removed", d);
		// The expected plaintext is rebuilt with the same extent walk and seeds as the writers
		// used.
		for (i = 0, off = 0; off < end; off += (off_t)writer_extent(i, off, end), i++)
			pattern(want + off, writer_extent(i, off, end), i * 3 + (unsigned)d);
		// One call encrypts the whole data area from backing sector KRTCC_RESERVED_SECTORS.
		krtcc_storage_encrypt(algs[d], key[d], KRTCC_RESERVED_SECTORS, want,
				      (size_t)end / 512);
		snprintf(file, sizeof(file), "/tmp/writers%d.img", d);
		ok = read_file(file, KRTCC_RESERVED_SECTORS * 512, got, (size_t)end) == 0;
		// Sector by sector, so the loop stops at the first mismatch; off is then one sector past
		// it, hence off - 512 in the report.
		for (off = 0; ok && off < end; off += 512)
			ok = !memcmp(want + off, got + off, 512);
		vt_check(ok,
			 "device %d: every one of its %lld sectors holds the host core's "
			 "ciphertext%s",
			 d, (long long)(end / 512), ok ? "" : " (a sector differs)");
		if (!ok)
			printf("first differing device sector: %lld\n",
			       (long long)((off - 512) / 512));
		loop_detach(loop[d]);
		unlink(file);
	}
	free(want);
	free(got);
}

/* ------------------------------------------------------ re-encryption */

static int dev_ioctl(int index, unsigned long cmd, void *arg)
{
	char path[64];
	int fd, ret;

	snprintf(path, sizeof(path), "/dev/krtcc%d", index);
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ret = ioctl(fd, cmd, arg);
	ret = ret < 0 ? -errno : ret;
	close(fd);
	return ret;
}

static int reenc(int index, int op, int alg, const uint8_t *key)
{
	struct krtcc_ioctl_reenc_param r;

	memset(&r, 0, sizeof(r));
	r.op = op;
	r.alg_id = alg;
	if (key)
		memcpy(r.key, key, KRTCC_KEY_SIZE);
	return dev_ioctl(index, KRTCC_IOCTL_REENC, &r);
}

static int reenc_info(int index, struct krtcc_ioctl_reenc_info_param *info)
{
	// Filling with 0xEE first means a field the driver leaves unwritten shows as 0xEE rather than
	// as a zero that looks valid.
	memset(info, 0xEE, sizeof(*info));
	return dev_ioctl(index, KRTCC_IOCTL_REENC_INFO, info);
}

/* KEYS_HISTORY sized from INFO, as its callers must. */
static int reenc_keys(int index, struct krtcc_ioctl_reenc_keys_history *out, int max)
{
	struct krtcc_ioctl_reenc_info_param info;
	int ret = reenc_info(index, &info);

	if (ret)
		return ret;
	// KEYS_HISTORY is given no count, so the history size from INFO must fit in max before it is
	// called.
	if (info.keys_history_size > max)
		return -ENOSPC;
	ret = dev_ioctl(index, KRTCC_IOCTL_REENC_KEYS_HISTORY, out);
	return ret ? ret : info.keys_history_size;
}

/* Waits until the header of device index is idle; its last INFO in info. */
static int wait_idle(int index, struct krtcc_ioctl_reenc_info_param *info, int seconds)
{
	// Polls every 50 ms, seconds × 20 times; returns 0 on a timeout or a failed INFO.
	for (int i = 0; i < seconds * 20; i++) {
		if (reenc_info(index, info))
			return 0;
		if (!info->info.is_reenc_in_progress)
			return 1;
		usleep(50 * 1000);
	}
	return 0;
}

/* Waits until a forward run has reached at least sector r. */
static unsigned wait_position(int index, unsigned r, int seconds)
{
	struct krtcc_ioctl_reenc_info_param info;

	// Polls every 10 ms and returns the position once it reaches r, once the run stops or INFO
	// fails; 0 on a timeout.
	for (int i = 0; i < seconds * 100; i++) {
		if (reenc_info(index, &info) || !info.info.is_reenc_in_progress ||
		    info.info.reenc_sector >= r)
			return info.info.reenc_sector;
		usleep(10 * 1000);
	}
	return 0;
}

/* Device sectors [from, from + n) of an image decrypt under (alg, key) to want. */
static int image_holds(const char *image, int alg, const uint8_t *key, uint32_t from, uint32_t n,
		       const uint8_t *want)
{
	size_t len = (size_t)n * 512;
	uint8_t *got = malloc(len);
	// The backing position is KRTCC_RESERVED_SECTORS + from, and the sectors are decrypted with
	// those backing sector numbers.
	int ok = got &&
		 read_file(image, (off_t)(KRTCC_RESERVED_SECTORS + from) * 512, got, len) == 0 &&
		 krtcc_storage_decrypt(alg, key, KRTCC_RESERVED_SECTORS + from, got, n) == 0 &&
		 memcmp(got, want, len) == 0;

	free(got);
	return ok;
}

/* The plaintext the reenc tests write: device sector s holds pattern(s). */
static void sectors_pattern(uint8_t *buf, uint32_t from, uint32_t n, unsigned seed)
{
	for (uint32_t i = 0; i < n; i++)
		pattern(buf + (size_t)i * 512, 512, (from + i) * 7 + seed);
}

/* A fresh image of sectors device sectors, attached, added under (alg, key), written whole. */
static uint8_t *reenc_image(const char *file, char *loop, size_t len, uint32_t sectors, int alg,
			    const uint8_t *key, unsigned seed)
{
	uint8_t *data = aligned((size_t)sectors * 512);

	// The backing file holds the device sectors plus the reserved ones, and is written out as
	// zeros.
	new_backing(file, (off_t)(sectors + KRTCC_RESERVED_SECTORS) * 512, 0, loop, len);
	vt_check(add(0, loop, alg, key) == 0, "%s: device added (alg %d, %u sectors)", file, alg,
		 sectors);
	sectors_pattern(data, 0, sectors, seed);
	vt_check(dev_rw(0, 0, data, (size_t)sectors * 512, 1) == 0, "%s: written whole", file);
	return data;
}

static void test_reenc_forward(void)
{
	// The first 8 bytes of INFO on a fresh image must equal this fixed sequence; with the 0xEE
	// fill, an unwritten byte would differ.
	static const uint8_t fresh_info[8] = { 0, 0, 0, 0, 0, 0, 1, 0 };
	struct krtcc_ioctl_reenc_keys_history keys[8];
	struct krtcc_ioctl_reenc_info_param info;
	uint8_t k0[32], k1[32], k2[32], k3[32], *data, *back = aligned(1000 * 512);
	char a[32];

	key_of(90, k0);
	key_of(91, k1);
	key_of(92, k2);
	key_of(93, k3);
	// 1000 sectors make chunks of 256 at 0, 256 and 512, and a last chunk of 232 sectors at 768.
	data = reenc_image("/tmp/r.img", a, sizeof(a), 1000, calg_kuznechik, k0, 1);
	vt_check(reenc_info(0, &info) == 0 && !memcmp(&info, fresh_info, 8),
		 "INFO on a fresh image gives 00 00 00 00 00 00 01 00");

	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k1), 0,
		  "a run to a new Kuznechik key starts");
	// An ended run is idle again with position 0, no cancel flag and the new key pushed as a
	// second item.
	vt_check(wait_idle(0, &info, 60) && info.info.reenc_sector == 0 && !info.info.is_cancel &&
			 info.keys_history_size == 2,
		 "it ends idle with two history items");
	vt_check(reenc_keys(0, keys, 8) == 2 && !memcmp(keys[0].key, k1, 32) &&
			 !memcmp(keys[1].key, k0, 32) && keys[0].alg_id == calg_kuznechik,
		 "KEYS_HISTORY gives 88 bytes, the new key first");
	vt_check(
		image_holds("/tmp/r.img", calg_kuznechik, k1, 0, 1000, data),
		"every one of the 1000 sectors (chunks at 0, 256, 512 and 768) is under the new key");
	vt_check(dev_rw(0, 0, back, 1000 * 512, 0) == 0 && !memcmp(back, data, 1000 * 512),
		 "and reads back through the device");

	CHECK_ERR(reenc(0, irpop_start, calg_aes, k2), 0, "a run to AES starts");
	vt_check(wait_idle(0, &info, 60) && info.keys_history_size == 3,
		 "and ends with three items");
	vt_check(image_holds("/tmp/r.img", calg_aes, k2, 0, 1000, data),
		 "every sector is under the AES key (the chain moved for its 20-byte hash)");
	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k3), 0, "and back to Kuznechik");
	vt_check(wait_idle(0, &info, 60) && info.keys_history_size == 4 &&
			 reenc_keys(0, keys, 8) == 4 && !memcmp(keys[0].key, k3, 32) &&
			 !memcmp(keys[1].key, k2, 32) && keys[1].alg_id == calg_aes &&
			 !memcmp(keys[3].key, k0, 32),
		 "the history lists k3, k2 (AES), k1, k0");
	vt_check(image_holds("/tmp/r.img", calg_kuznechik, k3, 0, 1000, data),
		 "every sector is under the last key");
	CHECK_ERR(rmv(0), 0, "removed");
	// The image's current key is k3, so k2, from earlier in the history, is refused.
	CHECK_ERR(add(0, a, calg_kuznechik, k2), -EKEYREJECTED, "an earlier key is refused at ADD");
	CHECK_ERR(add(0, a, calg_kuznechik, k3), 0, "the last one is taken");
	vt_check(dev_rw(0, 0, back, 1000 * 512, 0) == 0 && !memcmp(back, data, 1000 * 512),
		 "and the data read back");
	rmv(0);
	loop_detach(a);
	free(data);
	free(back);
}

/* 64 MiB: a run long enough to pause, cancel and remove in the middle. */
#define BIG_SECTORS (64u * 2048u)

static void test_reenc_pause(void)
{
	struct krtcc_ioctl_reenc_info_param info, again;
	uint8_t k0[32], k1[32], *data, *s = aligned(1024);
	unsigned r;
	char a[32];
	int st;

	key_of(94, k0);
	key_of(95, k1);
	data = reenc_image("/tmp/p.img", a, sizeof(a), BIG_SECTORS, calg_kuznechik, k0, 2);
	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k1), 0, "a long run starts");
	// A second start while the first run is still going must be refused with EBUSY.
	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k1), -EBUSY,
		  "a second start while it runs gives EBUSY");
	// Waits until the run has passed at least two chunks of 256 sectors.
	r = wait_position(0, 512, 60);
	CHECK_ERR(reenc(0, irpop_pause, calg_kuznechik, NULL), 0,
		  "pause once two chunks are done (R %u)", r);
	st = reenc_info(0, &info);
	vt_check(st == 0 && info.info.is_reenc_in_progress && info.info.reenc_sector >= 512 &&
			 info.info.reenc_sector % 256 == 0 && info.keys_history_size == 2,
		 "paused: in progress at R %u, a chunk boundary at or past 512",
		 info.info.reenc_sector);
	r = info.info.reenc_sector;
	usleep(300 * 1000);
	// The whole reply is compared with the one before the 300 ms sleep, so any change in position
	// or flags fails.
	vt_check(reenc_info(0, &again) == 0 && !memcmp(&info, &again, sizeof(info)),
		 "nothing moves while paused");
	vt_check(
		image_holds("/tmp/p.img", calg_kuznechik, k1, r - 1, 1,
			    data + (size_t)(r - 1) * 512) &&
			image_holds("/tmp/p.img", calg_kuznechik, k0, r, 1, data + (size_t)r * 512),
		"on the image, sector R-1 is under the new key and R under the old");
	vt_check(dev_rw(0, (off_t)(r - 2) * 512, s, 1024, 0) == 0 &&
			 !memcmp(s, data + (size_t)(r - 2) * 512, 1024),
		 "and the device reads across R");
	CHECK_ERR(reenc(0, irpop_pause, calg_kuznechik, NULL), -EINVAL,
		  "a second pause: the thread is not running");
	// A start on a paused run resumes it; the algorithm and key given with it do not change the
	// run.
	CHECK_ERR(reenc(0, irpop_start, calg_aes, k0), 0, "start resumes (its key is ignored)");
	vt_check(wait_idle(0, &info, 300) && info.keys_history_size == 2,
		 "the run ends without a new history item");
	CHECK_ERR(reenc(0, irpop_pause, calg_kuznechik, NULL), -EFAULT,
		  "pause after the thread ended: not in progress");
	CHECK_ERR(reenc(0, irpop_cancel, calg_kuznechik, NULL), -EFAULT,
		  "cancel after the thread ended: not in progress");
	vt_check(image_holds("/tmp/p.img", calg_kuznechik, k1, 0, BIG_SECTORS, data),
		 "every sector is under the new key");
	rmv(0);
	loop_detach(a);
	free(data);
	free(s);
}

static void test_reenc_cancel(void)
{
	struct krtcc_ioctl_reenc_keys_history keys[8];
	struct krtcc_ioctl_reenc_info_param info;
	// Three 64 MiB buffers: the data area before, after, and as read through the device.
	uint8_t k0[32], k1[32], *data, *before = malloc(BIG_SECTORS * 512ull);
	uint8_t *after = malloc(BIG_SECTORS * 512ull), *back = aligned(BIG_SECTORS * 512ull);
	const size_t len = BIG_SECTORS * 512ull;
	int paused;
	char a[32];

	key_of(96, k0);
	key_of(97, k1);
	data = reenc_image("/tmp/c.img", a, sizeof(a), BIG_SECTORS, calg_kuznechik, k0, 3);
	read_file("/tmp/c.img", 5120, before, len);
	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k1), 0, "a run starts");
	// Waits until the run is at least 2048 sectors, eight chunks, in.
	wait_position(0, 2048, 120);
	CHECK_ERR(reenc(0, irpop_cancel, calg_kuznechik, NULL), 0, "cancel mid-run");
	// The pause right after the cancel may find the roll-back still running, 0, or already ended,
	// -EFAULT; both are accepted.
	paused = reenc(0, irpop_pause, calg_kuznechik, NULL);
	vt_check(paused == 0 || paused == -EFAULT,
		 "the roll-back pauses, or has already ended (%d)", paused);
	CHECK_ERR(reenc(0, irpop_cancel, calg_kuznechik, NULL), -EFAULT,
		  "a second cancel: already in cancel state (or over)");
	if (paused == 0) {
		int st = reenc_info(0, &info);

		vt_check(st == 0 && info.info.is_cancel && info.info.is_reenc_in_progress,
			 "paused roll-back: in progress with the cancel flag at R %u",
			 info.info.reenc_sector);
		CHECK_ERR(reenc(0, 5, calg_kuznechik, NULL), -EINVAL,
			  "op 5 on a run in progress gives EINVAL");
		CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k1), 0,
			  "start resumes the roll-back");
	}
	// The roll-back pushes k0 again, so the history has three items: k0, k1, k0.
	vt_check(wait_idle(0, &info, 300) && !info.info.is_cancel && info.info.reenc_sector == 0 &&
			 info.keys_history_size == 3,
		 "the roll-back ends idle with three items");
	vt_check(reenc_keys(0, keys, 8) == 3 && !memcmp(keys[0].key, k0, 32) &&
			 !memcmp(keys[1].key, k1, 32) && !memcmp(keys[2].key, k0, 32),
		 "the old key is current again");
	vt_check(dev_rw(0, 0, back, len, 0) == 0 && !memcmp(back, data, len),
		 "the data read back intact");
	read_file("/tmp/c.img", 5120, after, len);
	// Each sector's ciphertext depends only on key, algorithm and sector number, so a full
	// roll-back gives back the earlier bytes exactly.
	vt_check(!memcmp(before, after, len),
		 "the data area is byte for byte as before the run (deterministic sectors)");
	rmv(0);
	loop_detach(a);
	free(data);
	free(before);
	free(after);
	free(back);
}

/* Kernel log lines that hold text, as dmesg shows them now. */
static int klog_lines(const char *text)
{
	char cmd[128];
	int n = -1;
	FILE *p;

	// The text is matched by grep as a basic regular expression; -1 when the pipe cannot be run or
	// prints no number.
	snprintf(cmd, sizeof(cmd), "dmesg | grep -c '%s'", text);
	p = popen(cmd, "r");
	if (p) {
		if (fscanf(p, "%d", &n) != 1)
			n = -1;
		pclose(p);
	}
	return n;
}

/* Bits of what an unprivileged child got from the device commands. */
enum { RP_INFO = 1, RP_REENC = 2, RP_KEYS = 4 };

static void test_reenc_refusals(void)
{
	struct krtcc_ioctl_reenc_keys_history keys[4];
	struct krtcc_ioctl_reenc_info_param info;
	static uint8_t meta[KRTCC_META_SIZE], junk[64];
	uint8_t k0[32], k1[32], *data;
	int st = 0, fd, logged;
	char a[32], big[32];
	pid_t pid;

	key_of(98, k0);
	key_of(99, k1);
	data = reenc_image("/tmp/f.img", a, sizeof(a), 4096, calg_kuznechik, k0, 4);
	CHECK_ERR(reenc(0, irpop_start, calg_zmh2, k1), -EINVAL,
		  "alg_id 0: Reencryption is not supported for ZMH2!");
	CHECK_ERR(reenc(0, irpop_pause, calg_kuznechik, NULL), -EFAULT,
		  "pause when idle: not in progress");
	CHECK_ERR(reenc(0, irpop_cancel, calg_kuznechik, NULL), -EFAULT,
		  "cancel when idle: not in progress");
	CHECK_ERR(reenc(0, 5, calg_kuznechik, NULL), -EFAULT, "op 5 when idle: not in progress");
	CHECK_ERR(reenc(0, irpop_start, 7, k1), -EINVAL, "an unknown algorithm");
	CHECK_ERR(dev_ioctl(0, KRTCC_IOCTL_REENC, NULL), -EINVAL, "a zero arg: No data!");
	CHECK_ERR(dev_ioctl(0, KRTCC_IOCTL_REENC_KEYS_HISTORY, NULL), -EINVAL,
		  "a zero arg for KEYS_HISTORY too");

	// Lines already in the log are counted first, so only those the flood adds are compared.
	logged = klog_lines("cmd=0x4d81");
	pid = fork();
	if (pid == 0) {
		struct krtcc_ioctl_reenc_param r;
		int bfd = open("/dev/krtcc0", O_RDONLY), bits = 0;

		if (setresgid(65534, 65534, 65534) || setresuid(65534, 65534, 65534))
			_exit(100);
		memset(&r, 0, sizeof(r));
		r.alg_id = calg_kuznechik;
		// INFO must succeed for nobody and report the one history item.
		if (ioctl(bfd, KRTCC_IOCTL_REENC_INFO, &info) == 0 && info.keys_history_size == 1)
			bits |= RP_INFO;
		if (ioctl(bfd, KRTCC_IOCTL_REENC, &r) < 0 && errno == EPERM)
			bits |= RP_REENC;
		if (ioctl(bfd, KRTCC_IOCTL_REENC_KEYS_HISTORY, keys) < 0 && errno == EPERM)
			bits |= RP_KEYS;
		/* a flood of INFO calls: their log lines are rate-limited */
		for (int i = 0; i < 2000; i++)
			ioctl(bfd, KRTCC_IOCTL_REENC_INFO, &info);
		_exit(bits);
	}
	waitpid(pid, &st, 0);
	st = WIFEXITED(st) ? WEXITSTATUS(st) : 0;
	vt_check(st & RP_INFO, "an unprivileged caller may ask INFO");
	vt_check(st & RP_REENC, "but gets EPERM from REENC");
	vt_check(st & RP_KEYS, "and from KEYS_HISTORY, which returns keys in clear");
	logged = klog_lines("cmd=0x4d81") - logged;
	// 2000 calls must leave fewer than 100 new log lines.
	vt_check(logged >= 0 && logged < 100,
		 "2000 unprivileged INFO calls left %d log lines (rate-limited)", logged);

	/* a damaged chain, written behind the device's back */
	read_file("/tmp/f.img", 0, meta, sizeof(meta));
	memset(junk, 0x5A, sizeof(junk));
	fd = open(a, O_RDWR);
	// 64 bytes of 0x5A at byte 63 of the backing device change the metadata behind the driver's
	// back.
	vt_check(fd >= 0 && pwrite(fd, junk, sizeof(junk), 63) == sizeof(junk) && fsync(fd) == 0,
		 "the chain is overwritten on the backing device");
	CHECK_ERR(reenc_info(0, &info), -EUCLEAN, "INFO on a damaged chain gives EUCLEAN");
	CHECK_ERR(dev_ioctl(0, KRTCC_IOCTL_REENC_KEYS_HISTORY, keys), -EUCLEAN, "KEYS_HISTORY too");
	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k1), -EUCLEAN, "and REENC");
	// meta, read before the damage, is written back whole.
	vt_check(fd >= 0 && pwrite(fd, meta, sizeof(meta), 0) == sizeof(meta) && fsync(fd) == 0,
		 "the metadata put back");
	if (fd >= 0)
		close(fd);
	vt_check(reenc_info(0, &info) == 0 && info.keys_history_size == 1 &&
			 !info.info.is_reenc_in_progress,
		 "and nothing was changed by the refusals");
	rmv(0);
	loop_detach(a);
	free(data);

	/* more than 2^32 - 1 device sectors: R cannot record the run */
	new_backing("/tmp/huge.img", (off_t)((1ull << 32) + 20) * 512, -1, big, sizeof(big));
	CHECK_ERR(add(0, big, calg_kuznechik, k0), 0, "a sparse image of 2^32 + 10 device sectors");
	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k1), -EFBIG, "a run on it gives EFBIG");
	vt_check(reenc_info(0, &info) == 0 && info.keys_history_size == 1 &&
			 !info.info.is_reenc_in_progress,
		 "and pushed no key");
	rmv(0);
	loop_detach(big);
	unlink("/tmp/huge.img");
}

/*
 * Writers own interleaved 64 KiB blocks of the upper half and rewrite them
 * round after round, reading each back; readers check the lower half, which
 * nobody writes during the run.  Each writer's last round is fixed, so the
 * parent knows every byte the device must hold.
 */
#define PAR_BLOCK 65536u

static void par_block(uint8_t *buf, unsigned block, unsigned round)
{
	pattern(buf, PAR_BLOCK, block * 1009 + round * 17);
}

static void par_writer(int w, int writers, unsigned first, unsigned blocks, const char *stop)
{
	uint8_t *buf = aligned(PAR_BLOCK), *back = aligned(PAR_BLOCK);
	int fd = open("/dev/krtcc0", O_RDWR | O_DIRECT), bad = 0;
	unsigned round = 1, b;

	alarm(300);
	// last is read at the start of each round: once stop exists, that round writes round-0 data
	// and then ends.
	for (int last = 0; fd >= 0 && !bad; round++) {
		last = access(stop, F_OK) == 0;
		// Writer w takes blocks first + w, first + w + writers and so on: with 3 writers and first
		// 512, writer 1 writes blocks 513, 516, 519, ...
		for (b = first + (unsigned)w; b < first + blocks && !bad; b += (unsigned)writers) {
			par_block(buf, b, last ? 0 : round);
			bad = pwrite(fd, buf, PAR_BLOCK, (off_t)b * PAR_BLOCK) != PAR_BLOCK ||
			      pread(fd, back, PAR_BLOCK, (off_t)b * PAR_BLOCK) != PAR_BLOCK ||
			      memcmp(buf, back, PAR_BLOCK);
		}
		if (last)
			break;
	}
	_exit(fd < 0 || bad);
}

static void par_reader(const uint8_t *data, unsigned blocks, const char *stop)
{
	uint8_t *back = aligned(PAR_BLOCK);
	int fd = open("/dev/krtcc0", O_RDONLY | O_DIRECT), bad = 0;
	unsigned i = 0;

	alarm(300);
	while (fd >= 0 && !bad && access(stop, F_OK)) {
		// Block (i × 7) mod blocks: since 7 shares no factor with 512, every block of the lower
		// half is visited in turn.
		unsigned b = (i++ * 7) % blocks;

		bad = pread(fd, back, PAR_BLOCK, (off_t)b * PAR_BLOCK) != PAR_BLOCK ||
		      memcmp(back, data + (size_t)b * PAR_BLOCK, PAR_BLOCK);
	}
	_exit(fd < 0 || bad);
}

static void par_asker(const char *stop)
{
	struct krtcc_ioctl_reenc_keys_history keys[8];
	int bad = 0;

	alarm(300);
	while (!bad && access(stop, F_OK)) {
		int n = reenc_keys(0, keys, 8);

		// One item before the run pushes its key, two after; anything else fails.
		bad = n < 1 || n > 2;
	}
	_exit(bad);
}

static void test_reenc_parallel(void)
{
	enum { WRITERS = 3, READERS = 2, ASKERS = 2 };
	// blocks is 131072 × 512 / 65536 = 1024, so half is 512: readers take blocks 0 to 511, writers
	// 512 to 1023.
	const unsigned blocks = BIG_SECTORS * 512u / PAR_BLOCK, half = blocks / 2;
	const char *stop = "/tmp/par.stop";
	struct krtcc_ioctl_reenc_info_param info;
	uint8_t k0[32], k1[32], *data;
	pid_t kids[WRITERS + READERS + ASKERS];
	int n = 0, good = 0, i, idle;
	char a[32];

	key_of(100, k0);
	key_of(101, k1);
	unlink(stop);
	data = reenc_image("/tmp/par.img", a, sizeof(a), BIG_SECTORS, calg_kuznechik, k0, 5);
	for (i = 0; i < WRITERS; i++)
		if ((kids[n++] = fork()) == 0)
			par_writer(i, WRITERS, half, blocks - half, stop);
	for (i = 0; i < READERS; i++)
		if ((kids[n++] = fork()) == 0)
			par_reader(data, half, stop);
	for (i = 0; i < ASKERS; i++)
		if ((kids[n++] = fork()) == 0)
			par_asker(stop);
	// 200 ms for the children to get going before the run starts.
	usleep(200 * 1000);
	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k1), 0, "a run starts under load");
	idle = wait_idle(0, &info, 600);
	vt_check(idle && info.keys_history_size == 2, "and ends under load");
	// stop is created only after the run has ended, so every writer's final round-0 data goes
	// through the device after the run.
	close(open(stop, O_CREAT | O_WRONLY, 0600));
	for (i = 0; i < n; i++) {
		int st = 0;

		waitpid(kids[i], &st, 0);
		good += WIFEXITED(st) && WEXITSTATUS(st) == 0;
	}
	vt_check(good == n,
		 "%d of %d writers, readers and INFO/KEYS_HISTORY callers saw no miscompare", good,
		 n);
	// The parent's copy of the upper half is set to the round-0 data each writer's last round
	// wrote.
	for (unsigned b = half; b < blocks; b++)
		par_block(data + (size_t)b * PAR_BLOCK, b, 0);
	CHECK_ERR(rmv(0), 0, "removed");
	vt_check(image_holds("/tmp/par.img", calg_kuznechik, k1, 0, BIG_SECTORS, data),
		 "every sector of the image holds its shadow copy under the new key");
	loop_detach(a);
	unlink("/tmp/par.img");
	free(data);
}

static void test_reenc_remove(void)
{
	struct krtcc_ioctl_reenc_info_param info;
	uint8_t k0[32], k1[32], *data;
	char a[32];
	int st;

	key_of(102, k0);
	key_of(103, k1);
	data = reenc_image("/tmp/rm.img", a, sizeof(a), BIG_SECTORS, calg_kuznechik, k0, 6);
	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k1), 0, "a run starts");
	// Waits until the run has passed 1024 sectors, four chunks.
	wait_position(0, 1024, 60);
	CHECK_ERR(rmv(0), 0, "REMOVE during the run returns");
	// During a run the run's new key is the current one, so k0 is refused.
	CHECK_ERR(add(0, a, calg_kuznechik, k0), -EKEYREJECTED,
		  "re-ADD with the old key is refused: the new one is current");
	CHECK_ERR(add(0, a, calg_kuznechik, k1), 0, "re-ADD with the new key");
	st = reenc_info(0, &info);
	vt_check(st == 0 && info.info.is_reenc_in_progress && info.info.reenc_sector >= 1024 &&
			 info.info.reenc_sector % 256 == 0,
		 "the header is consistent: in progress at a chunk boundary (R %u)",
		 info.info.reenc_sector);
	// Below R the sectors are under k1, from R to the end under k0, as the header says.
	vt_check(image_holds("/tmp/rm.img", calg_kuznechik, k1, 0, info.info.reenc_sector, data) &&
			 image_holds("/tmp/rm.img", calg_kuznechik, k0, info.info.reenc_sector,
				     BIG_SECTORS - info.info.reenc_sector,
				     data + (size_t)info.info.reenc_sector * 512),
		 "below R the new key, from R on the old one");
	{
		uint8_t *back = aligned(BIG_SECTORS * 512ull);

		vt_check(dev_rw(0, 0, back, BIG_SECTORS * 512ull, 0) == 0 &&
				 !memcmp(back, data, BIG_SECTORS * 512ull),
			 "the resumed device reads every sector as written");
		free(back);
	}
	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k1), 0, "start resumes");
	vt_check(wait_idle(0, &info, 600) && info.keys_history_size == 2, "and finishes");
	vt_check(image_holds("/tmp/rm.img", calg_kuznechik, k1, 0, BIG_SECTORS, data),
		 "every sector is under the new key");
	rmv(0);
	loop_detach(a);
	unlink("/tmp/rm.img");
	free(data);
}

/*
 * Headers crafted as a crash leaves them: the chunk at R in work
 * (is_osh_valid) with its own hash (not yet rewritten: it is re-encrypted)
 * or with another hash (already rewritten: R moves past it untouched).
 */
static void test_reenc_crafted(void)
{
	static uint8_t meta[KRTCC_META_SIZE];
	struct krtcc_ioctl_reenc_info_param info;
	uint8_t k0[32], k1[32], *data, *chunk = malloc(256 * 512), *mid = malloc(256 * 512);
	const uint32_t n = 2048;
	char a[32];

	key_of(104, k0);
	key_of(105, k1);
	// own runs 1 then 0: first the chunk in work still under k0, then already rewritten under k1.
	for (int own = 1; own >= 0; own--) {
		// The state puts the run at R 256.
		struct krtcc_reenc_shared_state st = { 256, 0, 1 };
		uint8_t *img = malloc((size_t)n * 512);
		int fd, got;

		data = reenc_image("/tmp/x.img", a, sizeof(a), n, calg_kuznechik, k0, 7);
		// The device is removed right after the image is written, so the crafted header is built
		// from the image on the host.
		rmv(0);
		/* what a run pushed and did up to R 256 (and 512 when the chunk was rewritten) */
		read_file("/tmp/x.img", 0, meta, sizeof(meta));
		read_file("/tmp/x.img", 5120, img, (size_t)n * 512);
		// The host pushes k1 over k0 in the header, as a run's start does.
		krtcc_meta_push(meta, calg_kuznechik, k0, calg_kuznechik, k1, &krtcc_host_meta_ops);
		memcpy(img, data, 256 * 512);
		// Chunk 0, sectors 0 to 255, goes under k1 as a run that reached R 256 leaves it.
		krtcc_storage_encrypt(calg_kuznechik, k1, 10, img, 256);
		memcpy(chunk, img + 256 * 512, 256 * 512);
		// The hash of chunk 256 as it stands under k0 goes into the slot after the header.
		krtcc_host_hash(calg_kuznechik, chunk, 256 * 512, meta + KRTCC_HDR_SIZE);
		if (!own) {
			// Without own, chunk 256 is rewritten under k1 after its hash was taken, so its hash
			// no longer matches and R is expected to move to 512.
			memcpy(img + 256 * 512, data + 256 * 512, 256 * 512);
			krtcc_storage_encrypt(calg_kuznechik, k1, 10 + 256, img + 256 * 512, 256);
		}
		meta[KRTCC_HDR_OFF_OSH_VALID] = 1;
		// The capacity field is set to n, the image's device sectors.
		krtcc_put_le32(meta + KRTCC_HDR_OFF_CAPACITY, n);
		krtcc_hdr_put_state(meta, &st);
		fd = open(a, O_RDWR);
		vt_check(fd >= 0 && pwrite(fd, meta, sizeof(meta), 0) == sizeof(meta) &&
				 pwrite(fd, img, (size_t)n * 512, 5120) == (ssize_t)n * 512 &&
				 fsync(fd) == 0,
			 "%s: crafted image written", own ? "own hash" : "other hash");
		close(fd);
		CHECK_ERR(add(0, a, calg_kuznechik, k1), 0, "re-ADD with the new key");
		got = reenc_info(0, &info);
		vt_check(got == 0 && info.info.is_reenc_in_progress &&
				 info.info.reenc_sector == (own ? 256u : 512u),
			 "%s: R is %u (want %u)", own ? "own hash" : "other hash",
			 info.info.reenc_sector, own ? 256 : 512);
		read_file("/tmp/x.img", 5120 + 256 * 512, mid, 256 * 512);
		vt_check(!memcmp(mid, img + 256 * 512, 256 * 512),
			 "the chunk in work is untouched by the ADD");
		CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k1), 0, "start resumes");
		vt_check(wait_idle(0, &info, 120), "and finishes");
		vt_check(image_holds("/tmp/x.img", calg_kuznechik, k1, 0, n, data),
			 "%s: every sector is under the new key", own ? "own hash" : "other hash");
		rmv(0);
		loop_detach(a);
		free(img);
		free(data);
	}
	free(chunk);
	free(mid);
}

/*
 * Torn chunks: the test build's test_tear lands only some sectors of one
 * chunk's write and stops the thread dead, as a power cut in the middle of
 * the write leaves the disk.  The device is then removed and the image
 * added again, as after the reboot: the chunk must be settled sector by
 * sector (every sector reads back as written, and again once the run is
 * finished, checked on the image with the host-side core), or the ADD must
 * refuse it and name the chunk.  Forward and roll-back, every pair of
 * algorithms, some cases with writers elsewhere on the device meanwhile.
 */
#define TEAR_SECTORS	  4096u
#define TEAR_WRITER_BLOCK 16u /* writers keep to 64 KiB blocks 16 to 31 */

enum tear_kind { TEAR_NONE, TEAR_ALL, TEAR_PREFIX, TEAR_SUFFIX, TEAR_ODD_PAGES, TEAR_RANDOM };

static const char *const tear_names[] = { "no sector",
					  "every sector",
					  "a prefix of 100 sectors",
					  "a suffix of 77 sectors",
					  "every other 4 KiB page",
					  "a random subset" };

/* Whether a torn chunk must be settled (else the ADD may refuse it). */
static int tear_must_settle;

// Bit i stands for sector i of the chunk: PREFIX sets bits 0 to 99, SUFFIX 179 to 255, ODD_PAGES
// sectors 8 to 15, 24 to 31 and so on.
static void tear_mask(enum tear_kind kind, unsigned seed, uint8_t mask[32])
{
	memset(mask, 0, 32);
	for (unsigned i = 0; i < 256; i++) {
		int on = kind == TEAR_ALL || (kind == TEAR_PREFIX && i < 100) ||
			 (kind == TEAR_SUFFIX && i >= 256 - 77) ||
			 (kind == TEAR_ODD_PAGES && (i / 8) % 2 == 1) ||
			 (kind == TEAR_RANDOM && (rand_r(&seed) & 1));

		if (on)
			mask[i / 8] |= (uint8_t)(1u << (i % 8));
	}
}

static int tear_arm(char dir, unsigned start, const uint8_t mask[32])
{
	char arg[80];
	int fd = open("/sys/module/krtcc/parameters/test_tear", O_WRONLY), n;

	// The argument is the direction, the chunk start and 64 hex digits: "f 768 " plus 64 makes 70
	// characters, within the 80 of arg.
	n = snprintf(arg, sizeof(arg), "%c %u ", dir, start);
	for (int i = 0; i < 32; i++)
		n += snprintf(arg + n, sizeof(arg) - (size_t)n, "%02x", mask[i]);
	n = fd >= 0 && write(fd, arg, (size_t)n) == n;
	if (fd >= 0)
		close(fd);
	return n;
}

// Up to 6000 polls 10 ms apart, 60 seconds.
static int tear_wait(int before)
{
	for (int i = 0; i < 6000; i++) {
		if (klog_lines("test tear: chunk") > before)
			return 1;
		usleep(10 * 1000);
	}
	return 0;
}

/*
 * The torn chunk recorded as today's format records it, with no sector
 * checks (is_osh_valid 1): the ADD refuses it, names it and leaves the
 * image as it was; then the checks are restored.
 */
static void tear_refused(const char *what, int alg, const uint8_t *key, unsigned at)
{
	const size_t len = (size_t)(TEAR_SECTORS + KRTCC_RESERVED_SECTORS) * 512;
	uint8_t *before = malloc(len), *after = malloc(len), flag;
	int before_lines, fd;
	char a[32], line[32];

	snprintf(line, sizeof(line), "torn chunk at %u ", at);
	before_lines = klog_lines(line);
	fd = open("/tmp/tear.img", O_RDWR);
	// before is read after the flag was set to 1, so the comparison is against the modified image.
	vt_check(fd >= 0 && pread(fd, &flag, 1, KRTCC_HDR_OFF_OSH_VALID) == 1 && flag == 2 &&
			 pwrite(fd, "\1", 1, KRTCC_HDR_OFF_OSH_VALID) == 1 &&
			 pread(fd, before, len, 0) == (ssize_t)len,
		 "%s: the header records the chunk with its sector checks (now set to 1)", what);
	loop_attach("/tmp/tear.img", a, sizeof(a));
	CHECK_ERR(add(0, a, alg, key), -EUCLEAN, "%s: without them the ADD refuses the chunk",
		  what);
	loop_detach(a);
	vt_check(klog_lines(line) > before_lines, "%s: and names it: %s", what, line);
	vt_check(fd >= 0 && pread(fd, after, len, 0) == (ssize_t)len && !memcmp(before, after, len),
		 "%s: the refused image is unchanged", what);
	if (fd >= 0) {
		// 2 is written back so that the following ADD sees the sector checks again.
		vt_check(pwrite(fd, "\2", 1, KRTCC_HDR_OFF_OSH_VALID) == 1, "%s: checks restored",
			 what);
		close(fd);
	}
	free(before);
	free(after);
}

/*
 * Header changes that span several metadata sectors, torn or failed: the
 * test build's test_meta_fault lands only some sectors of one write of a
 * new run's or a cancel's change and then stops dead (a power cut), or
 * makes that write (and those of its undo) fail on a live device.  The
 * chain is seven items long, past sector 0: the change wraps the last key
 * into sector 1.
 */
#define HDR_SECTORS 4096u
#define HDR_KEYS    7

static int meta_fault_arm(const char *arg)
{
	int fd = open("/sys/module/krtcc/parameters/test_meta_fault", O_WRONLY);
	int ok = fd >= 0 && write(fd, arg, strlen(arg)) == (ssize_t)strlen(arg);

	if (fd >= 0)
		close(fd);
	return ok;
}

/* An image written whole under the last of HDR_KEYS keys, pushed on the idle device. */
static uint8_t *hdr_image(char *a, size_t len, uint8_t keys[HDR_KEYS + 1][32], unsigned seed)
{
	uint8_t *data = aligned((size_t)HDR_SECTORS * 512);

	// Eight keys: keys[0] to keys[6] make the chain, keys[7] is the target of the runs.
	for (int i = 0; i <= HDR_KEYS; i++)
		key_of((int)(seed + (unsigned)i), keys[i]);
	new_backing("/tmp/hdr.img", (off_t)(HDR_SECTORS + KRTCC_RESERVED_SECTORS) * 512, 0, a, len);
	vt_check(add(0, a, calg_kuznechik, keys[0]) == 0, "hdr image: device added");
	// Pushes keys[1] to keys[6] after the ADD with keys[0], so the chain has seven keys and
	// keys[6] is current.
	for (int i = 1; i < HDR_KEYS; i++)
		vt_check(key_change_on(0, krtcc_test_push, calg_kuznechik, keys[i]) == 0,
			 "hdr image: key %d pushed", i);
	sectors_pattern(data, 0, HDR_SECTORS, seed);
	vt_check(dev_rw(0, 0, data, (size_t)HDR_SECTORS * 512, 1) == 0, "hdr image: written whole");
	return data;
}

static int reads_back(const uint8_t *data)
{
	uint8_t *got = aligned((size_t)HDR_SECTORS * 512);
	int ok = dev_rw(0, 0, got, (size_t)HDR_SECTORS * 512, 0) == 0 &&
		 !memcmp(got, data, (size_t)HDR_SECTORS * 512);

	free(got);
	return ok;
}

static void test_header_tear(void)
{
	static const struct {
		int cancel;
		const char *fault;
		char want;   /* b the state before, a the state after, r both keys refused */
		int run_alg; /* of the run the change starts, or cancels */
		const char *what;
	} cases[] = {
		{ 0, "t 1 0", 'b', calg_kuznechik, "new run, the sealed header lost" },
		{ 0, "t 2 1", 'b', calg_kuznechik, "new run, sector 1 of the chain landed alone" },
		{ 0, "t 2 180", 'b', calg_kuznechik,
		  "new run, only the second 4 KiB page (sectors 8, 9) landed" },
		{ 0, "t 3 0", 'b', calg_kuznechik, "new run, the chain landed but not the header" },
		{ 0, "t 3 1", 'a', calg_kuznechik,
		  "new run, the header landed, then the power went" },
		{ 0, "t 3 0", 'r', calg_aes,
		  "new run to AES (the chain moves), the chain landed but not the header" },
		{ 1, "t 2 7f", 'b', calg_kuznechik,
		  "cancel, the first 4 KiB page (sectors 1 to 7) landed" },
		{ 1, "t 3 0", 'b', calg_kuznechik, "cancel, the chain landed but not the header" },
		{ 1, "t 3 1", 'a', calg_kuznechik,
		  "cancel, the header landed, then the power went" },
	};
	uint8_t keys[HDR_KEYS + 1][32];
	struct krtcc_ioctl_reenc_info_param info;

	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char *what = cases[i].what;
		const int cancel = cases[i].cancel, run_alg = cases[i].run_alg;
		int before_lines = klog_lines("test fault: write"), r_old, r_new;
		uint8_t *data, *img_before = malloc(KRTCC_META_SIZE),
			       *img_after = malloc(KRTCC_META_SIZE);
		/* the keys current before and after the change, and their algorithms */
		const uint8_t *k_before = keys[HDR_KEYS - 1 + cancel];
		// Forward, the change moves keys[6] to keys[7]; a cancel moves keys[7], the run's key,
		// back to keys[6].
		const uint8_t *k_after = cancel ? keys[HDR_KEYS - 1] : keys[HDR_KEYS];
		const int a_before = cancel ? run_alg : calg_kuznechik;
		const int a_after = cancel ? calg_kuznechik : run_alg;
		char a[32];

		data = hdr_image(a, sizeof(a), keys, 300 + (unsigned)i * 10);
		if (cancel) {
			CHECK_ERR(reenc(0, irpop_start, run_alg, keys[HDR_KEYS]), 0,
				  "%s: a run starts", what);
			// A cancel needs a run in progress; waiting until R reaches 512 puts it past two
			// chunks.
			wait_position(0, 512, 120);
		}
		vt_check(meta_fault_arm(cases[i].fault), "%s: fault armed (%s)", what,
			 cases[i].fault);
		// The armed fault cuts the header write and stops the thread, so the ioctl returns EIO.
		CHECK_ERR(reenc(0, cancel ? irpop_cancel : irpop_start, run_alg, keys[HDR_KEYS]),
			  -EIO, "%s: the change stops dead", what);
		vt_check(klog_lines("test fault: write") > before_lines, "%s: its write was cut",
			 what);
		CHECK_ERR(rmv(0), 0, "%s: removed after the power cut", what);
		loop_detach(a);
		// The header is saved before any ADD, for the 'r' rows to show the refusals wrote nothing.
		read_file("/tmp/hdr.img", 0, img_before, KRTCC_META_SIZE);
		loop_attach("/tmp/hdr.img", a, sizeof(a));
		r_old = add(0, a, a_before, k_before);
		// If the old key is taken, index 0 is busy, so the new key is not tried and counts as
		// refused.
		r_new = r_old >= 0 ? -EKEYREJECTED : add(0, a, a_after, k_after);
		if (cases[i].want == 'r') {
			vt_check(r_old == -EUCLEAN && r_new == -EUCLEAN,
				 "%s: both keys refused as damaged (%d, %d)", what, r_old, r_new);
			read_file("/tmp/hdr.img", 0, img_after, KRTCC_META_SIZE);
			vt_check(!memcmp(img_before, img_after, KRTCC_META_SIZE),
				 "%s: the refused image is unchanged", what);
			if (r_old >= 0 || r_new >= 0)
				rmv(0);
		} else {
			const int on_before = cases[i].want == 'b';
			int got;

			vt_check(on_before ? r_old == 0 : r_old == -EKEYREJECTED && r_new == 0,
				 "%s: only the key %s the change is taken (%d, %d)", what,
				 on_before ? "before" : "after", r_old, r_new);
			got = reenc_info(0, &info);
			// 'b' forward must be idle; 'b' cancel still runs forward; 'a' is in progress either
			// way, with the cancel flag only after a cancel, and a new forward run sits at R 0.
			vt_check(got == 0 &&
					 info.info.is_reenc_in_progress == (!on_before || cancel) &&
					 info.info.is_cancel == (!on_before && cancel) &&
					 (cancel || on_before || info.info.reenc_sector == 0),
				 "%s: the state %s the change (R %u, C %u, in progress %u)", what,
				 on_before ? "before" : "after", info.info.reenc_sector,
				 info.info.is_cancel, info.info.is_reenc_in_progress);
			vt_check(reads_back(data), "%s: every sector reads back as written", what);
			CHECK_ERR(reenc(0, irpop_start, run_alg, keys[HDR_KEYS]), 0,
				  "%s: a start %s", what, on_before ? "begins the run" : "resumes");
			vt_check(wait_idle(0, &info, 300), "%s: and the run ends", what);
			vt_check(reads_back(data), "%s: every sector reads back after the run",
				 what);
			CHECK_ERR(rmv(0), 0, "%s: removed", what);
			// A cancel that landed ends under keys[6] and Kuznechik; every other case ends under
			// keys[7] and the run's algorithm.
			vt_check(image_holds(
					 "/tmp/hdr.img", cancel && !on_before ? a_after : run_alg,
					 cancel && !on_before ? keys[HDR_KEYS - 1] : keys[HDR_KEYS],
					 0, HDR_SECTORS, data),
				 "%s: the image holds every sector under the run's final key",
				 what);
			if (cancel && on_before) {
				/* the key the torn cancel wrapped away stays out once the run has ended */
				got = add(0, a, calg_kuznechik, keys[HDR_KEYS - 1]);
				CHECK_ERR(
					got, -EKEYREJECTED,
					"%s: the key the cancel would have restored is refused (%d)",
					what, got);
				if (got >= 0)
					rmv(0);
			}
		}
		loop_detach(a);
		free(data);
		free(img_before);
		free(img_after);
	}
	unlink("/tmp/hdr.img");
}

/*
 * A cancel whose header write fails on a live device: the run stays
 * forward at R on exactly the keys it had, every sector reads back, the
 * image is added again as the forward run, and a later cancel ends it.
 */
static void test_cancel_write_fails(void)
{
	uint8_t keys[HDR_KEYS + 1][32], *data;
	struct krtcc_ioctl_reenc_info_param info;
	const char *what = "a cancel whose header write fails";
	char a[32];

	data = hdr_image(a, sizeof(a), keys, 400);
	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, keys[HDR_KEYS]), 0, "%s: a run starts",
		  what);
	wait_position(0, 512, 120);
	vt_check(meta_fault_arm("f 3 0"), "%s: fault armed", what);
	CHECK_ERR(reenc(0, irpop_cancel, calg_kuznechik, NULL), -EIO, "%s: the cancel fails", what);
	vt_check(reenc_info(0, &info) == 0, "%s: INFO answers", what);
	vt_check(info.info.is_reenc_in_progress && !info.info.is_cancel,
		 "%s: the run is still forward (R %u)", what, info.info.reenc_sector);
	vt_check(reads_back(data), "%s: every sector reads back as written", what);
	CHECK_ERR(rmv(0), 0, "%s: removed", what);
	CHECK_ERR(add(0, a, calg_kuznechik, keys[HDR_KEYS]), 0,
		  "%s: added again with the run's key", what);
	vt_check(reads_back(data), "%s: every sector reads back after the ADD", what);
	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, keys[HDR_KEYS]), 0, "%s: start resumes",
		  what);
	CHECK_ERR(reenc(0, irpop_cancel, calg_kuznechik, NULL), 0, "%s: a cancel now works", what);
	vt_check(wait_idle(0, &info, 300), "%s: and the roll-back ends", what);
	vt_check(reads_back(data), "%s: every sector reads back after it", what);
	CHECK_ERR(rmv(0), 0, "%s: removed at the end", what);
	vt_check(image_holds("/tmp/hdr.img", calg_kuznechik, keys[HDR_KEYS - 1], 0, HDR_SECTORS,
			     data),
		 "%s: the image holds every sector under the key before the run", what);
	loop_detach(a);
	free(data);
	unlink("/tmp/hdr.img");
}

/*
 * A cancel whose header change fails on a live device and whose undo fails
 * too, as a backing device that drops out: the device goes on with the
 * keys it had, but refuses START, CANCEL and key changes, naming why,
 * until it is added again; the ADD then takes only the key the area
 * proves, every sector reads back, and the run ends under that key.
 */
static void test_undo_fails(void)
{
	static const struct {
		const char *fault, *what;
		int after; /* the area holds the cancel */
	} cases[] = {
		{ "f 3 0,f 4 0", "a cancel whose sector 0 fails, then the undo's sector 0", 0 },
		{ "f 3 1,f 4 0",
		  "a cancel whose sector 0 lands although its write fails, then the undo's sector 0 fails",
		  1 },
		{ "f 3 0,f 5 7f",
		  "a cancel whose sector 0 fails, then the undo's sectors 1 to 9 after 4 KiB", 0 },
	};
	uint8_t keys[HDR_KEYS + 1][32];
	struct krtcc_ioctl_reenc_info_param info;
	const char *named = "and its undo failed: refused until the device is added again";

	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char *what = cases[i].what;
		const int after = cases[i].after;
		/* the forward run's key and the one the cancel restores */
		const uint8_t *k_run = keys[HDR_KEYS], *k_back = keys[HDR_KEYS - 1];
		// When the area holds the cancel the current key is k_back, otherwise k_run; the other key
		// must then be refused.
		const uint8_t *k_area = after ? k_back : k_run, *k_not = after ? k_run : k_back;
		int lines = klog_lines(named),
		    undone = klog_lines("undoing the change of the metadata");
		uint8_t *data;
		char a[32];

		data = hdr_image(a, sizeof(a), keys, 600 + (unsigned)i * 10);
		CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k_run), 0, "%s: a run starts",
			  what);
		wait_position(0, 512, 120);
		vt_check(meta_fault_arm(cases[i].fault), "%s: faults armed (%s)", what,
			 cases[i].fault);
		CHECK_ERR(reenc(0, irpop_cancel, calg_kuznechik, NULL), -EIO,
			  "%s: the cancel fails", what);
		vt_check(klog_lines("undoing the change of the metadata") > undone,
			 "%s: and so does its undo", what);
		vt_check(reads_back(data), "%s: every sector reads back as written", what);
		CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k_run), -ESTALE,
			  "%s: START is refused", what);
		CHECK_ERR(reenc(0, irpop_cancel, calg_kuznechik, NULL), -ESTALE,
			  "%s: CANCEL is refused", what);
		CHECK_ERR(key_change(krtcc_test_push, calg_kuznechik, keys[0]), -ESTALE,
			  "%s: a key change is refused", what);
		// Each of the three refusals logs the line, so it must appear at least three more times.
		vt_check(klog_lines(named) >= lines + 3, "%s: each names why", what);
		vt_check(reads_back(data), "%s: every sector still reads back", what);
		CHECK_ERR(rmv(0), 0, "%s: removed", what);
		loop_detach(a);
		loop_attach("/tmp/hdr.img", a, sizeof(a));
		CHECK_ERR(add(0, a, calg_kuznechik, k_not), -EKEYREJECTED,
			  "%s: the ADD refuses the key the area does not prove", what);
		CHECK_ERR(add(0, a, calg_kuznechik, k_area), 0, "%s: and takes the one it does",
			  what);
		vt_check(reenc_info(0, &info) == 0 && info.info.is_reenc_in_progress &&
				 info.info.is_cancel == after && info.info.reenc_sector >= 512,
			 "%s: the run %s at R %u", what, after ? "rolls back" : "goes forward",
			 info.info.reenc_sector);
		vt_check(reads_back(data), "%s: every sector reads back after the ADD", what);
		CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k_run), 0, "%s: START resumes",
			  what);
		vt_check(wait_idle(0, &info, 300), "%s: and the run ends", what);
		vt_check(reads_back(data), "%s: every sector reads back after the run", what);
		CHECK_ERR(rmv(0), 0, "%s: removed at the end", what);
		vt_check(image_holds("/tmp/hdr.img", calg_kuznechik, k_area, 0, HDR_SECTORS, data),
			 "%s: the image holds every sector under the key the area proved", what);
		CHECK_ERR(add(0, a, calg_kuznechik, k_not), -EKEYREJECTED,
			  "%s: the other key is still refused", what);
		loop_detach(a);
		free(data);
	}
	unlink("/tmp/hdr.img");
}

/*
 * A backing device whose size changed while a run is paused: the ADD
 * refuses it, names both sizes and writes nothing; at its old size it is
 * taken again and the run completes.  Idle, a grown device is taken.
 */
static void test_reenc_grown(void)
{
	const off_t bytes = (off_t)(HDR_SECTORS + KRTCC_RESERVED_SECTORS) * 512;
	uint8_t k0[32], k1[32], *data, *img_before = malloc(KRTCC_META_SIZE),
				       *img_after = malloc(KRTCC_META_SIZE);
	struct krtcc_ioctl_reenc_info_param info;
	char a[32];
	int lines, got;

	key_of(500, k0);
	key_of(501, k1);
	data = reenc_image("/tmp/grow.img", a, sizeof(a), HDR_SECTORS, calg_kuznechik, k0, 5);
	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k1), 0, "grown: a run starts");
	wait_position(0, 512, 120);
	CHECK_ERR(reenc(0, irpop_pause, calg_kuznechik, k1), 0, "grown: paused");
	CHECK_ERR(rmv(0), 0, "grown: removed");
	loop_detach(a);
	vt_check(truncate("/tmp/grow.img", bytes + MiB) == 0, "grown: the image grows by 1 MiB");
	read_file("/tmp/grow.img", 0, img_before, KRTCC_META_SIZE);
	loop_attach("/tmp/grow.img", a, sizeof(a));
	lines = klog_lines("re-encryption in progress was started over 4096");
	got = add(0, a, calg_kuznechik, k1);
	CHECK_ERR(got, -ERANGE, "grown: the ADD refuses it (%d)", got);
	if (got >= 0)
		rmv(0);
	vt_check(klog_lines("re-encryption in progress was started over 4096") > lines,
		 "grown: and names both sizes");
	loop_detach(a);
	read_file("/tmp/grow.img", 0, img_after, KRTCC_META_SIZE);
	vt_check(!memcmp(img_before, img_after, KRTCC_META_SIZE), "grown: nothing written");
	vt_check(truncate("/tmp/grow.img", bytes) == 0, "grown: back to its old size");
	loop_attach("/tmp/grow.img", a, sizeof(a));
	CHECK_ERR(add(0, a, calg_kuznechik, k1), 0, "grown: at its old size it is taken");
	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, k1), 0, "grown: start resumes");
	vt_check(wait_idle(0, &info, 300), "grown: and the run ends");
	CHECK_ERR(rmv(0), 0, "grown: removed");
	loop_detach(a);
	vt_check(image_holds("/tmp/grow.img", calg_kuznechik, k1, 0, HDR_SECTORS, data),
		 "grown: every sector is under the new key");
	vt_check(truncate("/tmp/grow.img", bytes + MiB) == 0, "grown: idle, the image grows");
	loop_attach("/tmp/grow.img", a, sizeof(a));
	CHECK_ERR(add(0, a, calg_kuznechik, k1), 0, "grown: an idle device is taken grown");
	CHECK_ERR(rmv(0), 0, "grown: removed again");
	loop_detach(a);
	unlink("/tmp/grow.img");
	free(data);
	free(img_before);
	free(img_after);
}

static void test_reenc_tear(void)
{
	static const int algs[3] = { calg_magma, calg_kuznechik, calg_aes };
	const char *stop = "/tmp/tear.stop";
	uint8_t mask[32], k0[32], k1[32];
	struct krtcc_ioctl_reenc_info_param info;
	// The seed differs per run; random subsets are printed with it so a failure can be repeated.
	unsigned seed = (unsigned)time(NULL) ^ (unsigned)getpid();
	int k = 0;

	for (int back = 0; back < 2; back++) {
		for (int kind = TEAR_NONE; kind <= TEAR_RANDOM; kind++, k++) {
			// k runs 0 to 11; a0 = algs[k % 3], a1 = algs[(k / 3) % 3]: k = 5 runs AES to
			// Kuznechik; odd k add writers.
			int a0 = algs[k % 3], a1 = algs[(k / 3) % 3], writers = k % 2, torn, ret;
			int before = klog_lines("test tear: chunk");
			/* forward: the chunk at 768 tears; roll-back: the last one, at 0 */
			unsigned at = back ? 0 : 768, r, case_seed = seed + (unsigned)k;
			const uint8_t *final_key = back ? k0 : k1;
			int final_alg = back ? a0 : a1;
			pid_t kids[2];
			uint8_t *data, *got = aligned(TEAR_SECTORS * 512);
			char a[32], what[160];

			tear_mask((enum tear_kind)kind, case_seed, mask);
			// Only a partial landing tears the chunk; none or all leaves every sector of it under
			// one key.
			torn = kind != TEAR_NONE && kind != TEAR_ALL;
			snprintf(what, sizeof(what), "%s, alg %d to %d, %s landed%s",
				 back ? "roll-back" : "forward", a0, a1, tear_names[kind],
				 writers ? ", writers meanwhile" : "");
			if (kind == TEAR_RANDOM)
				printf("%s: random subset of seed %u\n", what, case_seed);
			key_of(120 + k, k0);
			key_of(140 + k, k1);
			unlink(stop);
			data = reenc_image("/tmp/tear.img", a, sizeof(a), TEAR_SECTORS, a0, k0,
					   (unsigned)k);
			vt_check(tear_arm(back ? 'b' : 'f', at, mask), "%s: tear armed", what);
			// Two writers on blocks 16 to 31, device sectors 2048 to 4095, away from the torn
			// chunk at 768 or 0.
			for (int w = 0; w < (writers ? 2 : 0); w++)
				if ((kids[w] = fork()) == 0)
					par_writer(w, 2, TEAR_WRITER_BLOCK, 16, stop);
			CHECK_ERR(reenc(0, irpop_start, a1, k1), 0, "%s: a run starts", what);
			if (back) {
				r = wait_position(0, 512, 120);
				CHECK_ERR(reenc(0, irpop_cancel, a1, k1), 0,
					  "%s: cancelled at R %u", what, r);
			}
			vt_check(tear_wait(before), "%s: the chunk at %u tore", what, at);
			close(open(stop, O_CREAT | O_WRONLY, 0600));
			for (int w = 0; w < (writers ? 2 : 0); w++) {
				int st = 0;

				waitpid(kids[w], &st, 0);
				vt_check(WIFEXITED(st) && WEXITSTATUS(st) == 0,
					 "%s: writer %d saw no miscompare", what, w);
			}
			if (writers)
				for (unsigned b = TEAR_WRITER_BLOCK; b < 32; b++)
					par_block(data + (size_t)b * PAR_BLOCK, b, 0);
			CHECK_ERR(rmv(0), 0, "%s: removed after the power cut", what);
			loop_detach(a);
			// Only the prefix case also tries the ADD with the sector checks turned off.
			if (kind == TEAR_PREFIX)
				tear_refused(what, back ? a0 : a1, back ? k0 : k1, at);
			loop_attach("/tmp/tear.img", a, sizeof(a));
			ret = add(0, a, back ? a0 : a1, back ? k0 : k1);
			// Without KRTCC_TEAR_SETTLES a refused torn chunk is accepted, provided the log names
			// it; the case then ends there.
			if (ret == -EUCLEAN && torn && !tear_must_settle) {
				vt_check(klog_lines(back ? "torn chunk at 0 " :
							   "torn chunk at 768 ") > 0,
					 "%s: ADD refuses the torn chunk and names it", what);
				loop_detach(a);
				free(data);
				free(got);
				continue;
			}
			CHECK_ERR(ret, 0, "%s: ADD after the power cut", what);
			vt_check(reenc_info(0, &info) == 0 && info.info.is_reenc_in_progress &&
					 info.info.is_cancel == back,
				 "%s: the run is still in progress (R %u)", what,
				 info.info.reenc_sector);
			vt_check(dev_rw(0, 0, got, TEAR_SECTORS * 512, 0) == 0 &&
					 !memcmp(got, data, TEAR_SECTORS * 512),
				 "%s: every sector reads back as written", what);
			CHECK_ERR(reenc(0, irpop_start, a1, k1), 0, "%s: start resumes", what);
			vt_check(wait_idle(0, &info, 300), "%s: and the run ends", what);
			vt_check(dev_rw(0, 0, got, TEAR_SECTORS * 512, 0) == 0 &&
					 !memcmp(got, data, TEAR_SECTORS * 512),
				 "%s: every sector reads back after the run", what);
			CHECK_ERR(rmv(0), 0, "%s: removed", what);
			vt_check(image_holds("/tmp/tear.img", final_alg, final_key, 0, TEAR_SECTORS,
					     data),
				 "%s: the image holds every sector under the final key", what);
			loop_detach(a);
			free(data);
			free(got);
		}
	}
	unlink("/tmp/tear.img");
}

/*
 * A backing device that fails once while the device is live: the test
 * build's test_fail makes the chunk at 768 fail at one step of its change,
 * after the header named it in work (krtcc_reenc.c), with a writer on that
 * chunk meanwhile.  Until a start or an ADD (or the cancel that stopped
 * the thread as it failed) has settled it, every sector reads back as
 * written, or, if it cannot be settled at once, I/O to it fails; never
 * does it read under the wrong key, and the sound device is never refused.  The last cases cancel a run whose thread then
 * ends with the chunk in work (its " stop" lets the cancel find it running):
 * half of it rewritten, or all of it, which the cancel's settling proves
 * and so turns the run round past it.
 */
static int fail_arm(const char *what)
{
	int fd = open("/sys/module/krtcc/parameters/test_fail", O_WRONLY);
	int ok = fd >= 0 && write(fd, what, strlen(what)) == (ssize_t)strlen(what);

	if (fd >= 0)
		close(fd);
	return ok;
}

static int fail_wait(const char *line, int before)
{
	for (int i = 0; i < 6000; i++) {
		if (klog_lines(line) > before)
			return 1;
		usleep(10 * 1000);
	}
	return 0;
}

static void test_reenc_fail(void)
{
	static const struct {
		const char *arm, *what;
		int a0, a1, writer, cancel;
		unsigned r; /* where the run stops once the chunk is settled */
	} cases[] = {
		{ "hdr 768", "the header naming the chunk lands, its write fails", calg_magma,
		  calg_kuznechik, 1, 0, 768 },
		{ "chunk 768", "half the chunk lands, its write and its restore fail",
		  calg_kuznechik, calg_aes, 1, 0, 768 },
		{ "final 768", "the header after the chunk fails", calg_aes, calg_magma, 1, 0,
		  1024 },
		{ "dead 768", "half the chunk lands and the thread ends with it in work",
		  calg_kuznechik, calg_kuznechik, 0, 0, 768 },
		{ "dead 768 stop", "a cancel meets a thread that ends with the chunk in work",
		  calg_magma, calg_aes, 0, 1, 0 },
		{ "whole 768 stop",
		  "a cancel meets a thread that ends with the chunk rewritten whole but in work",
		  calg_kuznechik, calg_magma, 0, 1, 0 },
	};
	const char *stop = "/tmp/fail.stop";
	const size_t all = TEAR_SECTORS * 512;
	struct krtcc_ioctl_reenc_info_param info;
	uint8_t k0[32], k1[32], *s = aligned(512), *got = aligned(all);

	for (unsigned k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
		const char *what = cases[k].what;
		int a0 = cases[k].a0, a1 = cases[k].a1,
		    dead = !strncmp(cases[k].arm, "dead", 4) || !strncmp(cases[k].arm, "whole", 5);
		// A cancel rolls back, so the run ends under a0 and k0; otherwise under a1 and k1.
		int fin_alg = cases[k].cancel ? a0 : a1, waits = klog_lines("waits for the stop");
		int fails = klog_lines("test fail: chunk at 768 of krtcc0 fails at");
		const uint8_t *fin_key;
		uint8_t *data;
		pid_t kid = 0;
		char a[32];

		key_of(160 + (int)k, k0);
		key_of(170 + (int)k, k1);
		fin_key = cases[k].cancel ? k0 : k1;
		unlink(stop);
		data = reenc_image("/tmp/fail.img", a, sizeof(a), TEAR_SECTORS, a0, k0, 30 + k);
		vt_check(fail_arm(cases[k].arm), "%s: armed (%s)", what, cases[k].arm);
		/* a writer on the chunk's upper half (64 KiB block 7) all along */
		if (cases[k].writer && (kid = fork()) == 0)
			par_writer(0, 1, 7, 1, stop);
		CHECK_ERR(reenc(0, irpop_start, a1, k1), 0, "%s: a run starts", what);
		if (cases[k].cancel) {
			vt_check(fail_wait("waits for the stop", waits), "%s: the thread waits",
				 what);
			CHECK_ERR(reenc(0, irpop_cancel, a1, k1), 0,
				  "%s: the cancel finds it running", what);
		}
		vt_check(fail_wait("test fail: chunk at 768 of krtcc0 fails at", fails),
			 "%s: the chunk at 768 failed", what);
		if (dead && !cases[k].cancel) {
			/* not settled yet: the chunk is out of reach, the rest is not */
			CHECK_ERR(dev_rw(0, 800 * 512, s, 512, 0), -EIO,
				  "%s: a read in the chunk fails", what);
			CHECK_ERR(dev_rw(0, 1000 * 512, s, 512, 1), -EIO, "%s: so does a write",
				  what);
			vt_check(dev_rw(0, 0, got, 768 * 512, 0) == 0 &&
					 !memcmp(got, data, 768 * 512) &&
					 dev_rw(0, 1024 * 512, got, all - 1024 * 512, 0) == 0 &&
					 !memcmp(got, data + 1024 * 512, all - 1024 * 512),
				 "%s: every sector outside it reads back as written", what);
		} else if (!cases[k].cancel) {
			/* the writer goes on, and a sector of the lower half changes too */
			pattern(s, 512, 200 + k);
			CHECK_ERR(dev_rw(0, 800 * 512, s, 512, 1), 0,
				  "%s: sector 800 written after the failure", what);
			// The parent's copy gets sector 800's new data so the later comparisons expect it.
			memcpy(data + 800 * 512, s, 512);
		}
		close(open(stop, O_CREAT | O_WRONLY, 0600));
		if (kid > 0) {
			int st = 0;

			waitpid(kid, &st, 0);
			vt_check(WIFEXITED(st) && WEXITSTATUS(st) == 0,
				 "%s: the writer on the chunk saw no miscompare", what);
			// The writer's last round left block 7 holding round-0 data.
			par_block(data + 7 * PAR_BLOCK, 7, 0);
		}
		if (!dead) {
			int st;

			vt_check(dev_rw(0, 0, got, all, 0) == 0 && !memcmp(got, data, all),
				 "%s: every sector reads back as written", what);
			st = reenc_info(0, &info);
			vt_check(st == 0 && info.info.is_reenc_in_progress &&
					 info.info.reenc_sector == cases[k].r,
				 "%s: the run is paused at R %u (want %u)", what,
				 info.info.reenc_sector, cases[k].r);
			CHECK_ERR(rmv(0), 0, "%s: removed", what);
			CHECK_ERR(add(0, a, a1, k1), 0, "%s: the ADD takes the sound image", what);
			vt_check(dev_rw(0, 0, got, all, 0) == 0 && !memcmp(got, data, all),
				 "%s: and reads every sector as written", what);
		}
		if (!cases[k].cancel)
			CHECK_ERR(reenc(0, irpop_start, a1, k1), 0, "%s: start resumes", what);
		// A cancelled run pushes k0 back, so the history has three items; otherwise two.
		vt_check(wait_idle(0, &info, 300) && !info.info.is_cancel &&
				 info.keys_history_size == (cases[k].cancel ? 3 : 2),
			 "%s: the run ends", what);
		vt_check(dev_rw(0, 0, got, all, 0) == 0 && !memcmp(got, data, all),
			 "%s: every sector reads back after the run", what);
		CHECK_ERR(rmv(0), 0, "%s: removed at the end", what);
		vt_check(image_holds("/tmp/fail.img", fin_alg, fin_key, 0, TEAR_SECTORS, data),
			 "%s: the image holds every sector under the final key", what);
		loop_detach(a);
		free(data);
	}
	unlink("/tmp/fail.img");
	free(s);
	free(got);
}

/*
 * A network block device served from memory by a child process, which
 * stops answering while STALL exists: the bios of a krtcc device over it
 * then stay in flight as long as the test wants.
 */
#define NBD_BYTES (4 * MiB)
#define NBD_STALL "/tmp/nbd.stall"

// Loops over short sends and receives until n bytes moved; MSG_NOSIGNAL makes a closed peer an
// error instead of SIGPIPE.
static int full_io(int fd, void *buf, size_t n, int write)
{
	size_t done = 0;

	while (done < n) {
		ssize_t r = write ? send(fd, (uint8_t *)buf + done, n - done, MSG_NOSIGNAL) :
				    recv(fd, (uint8_t *)buf + done, n - done, 0);

		if (r <= 0)
			return -1;
		done += (size_t)r;
	}
	return 0;
}

static void nbd_server(int sock)
{
	uint8_t *disk = calloc(1, NBD_BYTES);
	struct nbd_request rq;
	struct nbd_reply rp;

	for (;;) {
		uint32_t type, len;
		uint64_t from;

		if (full_io(sock, &rq, sizeof(rq), 0))
			_exit(0);
		// While the stall file exists the request is held, so the kernel's bio behind it stays in
		// flight.
		while (access(NBD_STALL, F_OK) == 0)
			usleep(10 * 1000);
		// The low 16 bits of the type are the command; the bits above are dropped.
		type = ntohl(rq.type) & 0xffff;
		len = ntohl(rq.len);
		from = be64toh(rq.from);
		rp.magic = htonl(NBD_REPLY_MAGIC);
		rp.error = 0;
		memcpy(rp.handle, rq.handle, sizeof(rp.handle));
		if (type == NBD_CMD_DISC)
			_exit(0);
		// A read or write past the 4 MiB buffer or over 1 MiB ends the server with status 3.
		if ((type == NBD_CMD_READ || type == NBD_CMD_WRITE) &&
		    (len > (1 << 20) || from + len > NBD_BYTES))
			_exit(3);
		// A write's data follow its request; a read's data follow the reply.
		if (type == NBD_CMD_WRITE && full_io(sock, disk + from, len, 0))
			_exit(0);
		if (full_io(sock, &rp, sizeof(rp), 1))
			_exit(0);
		if (type == NBD_CMD_READ && full_io(sock, disk + from, len, 1))
			_exit(0);
	}
}

/* Connects /dev/nbd0 to a fresh server; the two children in kids. */
static int nbd_start(pid_t kids[2])
{
	int sv[2], fd;

	unlink(NBD_STALL);
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
		return -errno;
	kids[0] = fork();
	if (kids[0] == 0) {
		close(sv[0]);
		nbd_server(sv[1]);
	}
	close(sv[1]);
	fd = open("/dev/nbd0", O_RDWR);
	if (fd < 0 || ioctl(fd, NBD_SET_BLKSIZE, 512UL) ||
	    ioctl(fd, NBD_SET_SIZE_BLOCKS, (unsigned long)(NBD_BYTES / 512)) ||
	    ioctl(fd, NBD_SET_SOCK, (unsigned long)sv[0]))
		return -errno;
	kids[1] = fork();
	if (kids[1] == 0) {
		// NBD_DO_IT blocks, serving, until the disconnect, so it runs in a child of its own.
		ioctl(fd, NBD_DO_IT); /* serves until the disconnect */
		_exit(0);
	}
	close(sv[0]);
	close(fd);
	// Waits up to 100 × 20 ms, 2 seconds, for /dev/nbd0 to show its size.
	for (int i = 0; i < 100 && dev_bytes_path("/dev/nbd0") != NBD_BYTES; i++)
		usleep(20 * 1000);
	return 0;
}

static void nbd_stop(pid_t kids[2])
{
	int fd = open("/dev/nbd0", O_RDWR);

	// The stall file goes first, so the server can answer the disconnect.
	unlink(NBD_STALL);
	if (fd >= 0) {
		ioctl(fd, NBD_DISCONNECT);
		ioctl(fd, NBD_CLEAR_SOCK);
		close(fd);
	}
	if (kids[1] > 0)
		waitpid(kids[1], NULL, 0);
	if (kids[0] > 0) {
		// The server is killed, since it may still be waiting on its socket.
		kill(kids[0], SIGKILL);
		waitpid(kids[0], NULL, 0);
	}
}

/*
 * A REMOVE whose caller is killed while bios are still in flight: the
 * call ends, the device goes all the same once the bios drain, and the
 * module then unloads (the teardown held it meanwhile).
 */
static void test_remove_killed(void)
{
	uint8_t key[32];
	pid_t nbd[2] = { 0, 0 }, writer, remover;
	int st = 0, gone = 0;

	key_of(110, key);
	vt_check(nbd_start(nbd) == 0, "an in-memory network block device on /dev/nbd0");
	CHECK_ERR(add(0, "/dev/nbd0", calg_kuznechik, key), 0, "a krtcc device over it");
	// The stall starts before the writer, so its bio hangs at the server.
	close(open(NBD_STALL, O_CREAT | O_WRONLY, 0600));
	writer = fork();
	if (writer == 0) {
		uint8_t *buf = aligned(65536);

		pattern(buf, 65536, 3);
		_exit(dev_rw(0, 0, buf, 65536, 1) ? 1 : 0);
	}
	usleep(500 * 1000);
	remover = fork();
	if (remover == 0)
		_exit(rmv(0) == 0 ? 0 : 1);
	usleep(500 * 1000);
	// WNOHANG returns 0 while the remover is still inside REMOVE.
	vt_check(waitpid(remover, &st, WNOHANG) == 0,
		 "REMOVE waits for the bio the stalled server holds");
	kill(remover, SIGKILL);
	waitpid(remover, &st, 0);
	vt_check(WIFSIGNALED(st), "its caller is killed while it waits");
	// The disk is gone from sysfs although a bio is still in flight.
	vt_check(access("/sys/block/krtcc0", F_OK) != 0, "the disk is already gone");
	unlink(NBD_STALL);
	waitpid(writer, &st, 0);
	vt_check(WIFEXITED(st), "the stalled writer ends once the server answers");
	for (int i = 0; i < 200 && !gone; i++) {
		// rmmod is retried up to 200 times 50 ms apart, 10 seconds; it fails while the teardown
		// still holds the module.
		gone = system("rmmod krtcc 2>/dev/null") == 0;
		if (!gone)
			usleep(50 * 1000);
	}
	vt_check(gone, "the teardown finishes in the background and krtcc unloads");
	vt_check(system("modprobe krtcc") == 0, "and loads again");
	nbd_stop(nbd);
}

/* ------------------------------------------------------- hardware token */

#define TOKEN "/dev/faketoken0"

/* A connect or disconnect record: a token record with a key unless zero_key, then alg and keys. */
static void inbound(struct krtcc_inbound_drv_context_t *in, int alg, const uint8_t *imit,
		    const uint8_t *data, int zero_key)
{
	// Fixed serial, version and counter; the command key from key_of(90) unless zero_key, which
	// the fake token refuses with EACCES.
	memset(in, 0, sizeof(*in));
	memcpy(in->drv.serial, "SER-0001", 8);
	in->drv.version = 0x0102;
	in->drv.cmnd_cntr = 0x1122334455667788ULL;
	if (!zero_key)
		key_of(90, in->drv.cmnd_key);
	in->alg_id = alg;
	if (imit)
		memcpy(in->imit_key, imit, KRTCC_KEY_SIZE);
	if (data)
		memcpy(in->data_key, data, KRTCC_KEY_SIZE);
}

static struct ft_last token_last(void)
{
	struct ft_last last;
	int fd = open(TOKEN, O_RDONLY);

	// The 0xff fill makes a failed query show very large counts.
	memset(&last, 0xff, sizeof(last));
	if (fd < 0 || ioctl(fd, FT_IOCTL_LAST, &last))
		printf("FT_IOCTL_LAST: %s\n", strerror(errno));
	if (fd >= 0)
		close(fd);
	return last;
}

static unsigned token_calls(void)
{
	struct ft_last l = token_last();

	// The sum of all three counters rises with any record that reaches the token, accepted or
	// refused.
	return l.connects + l.disconnects + l.refused;
}

/* One sector of the token's own storage, through its page cache's back door. */
static int token_rw(off_t off, uint8_t *buf, size_t n, int write)
{
	int fd = open(TOKEN, O_RDWR | O_DIRECT);
	ssize_t r;

	if (fd < 0)
		return -errno;
	r = write ? pwrite(fd, buf, n, off) : pread(fd, buf, n, off);
	close(fd);
	return r == (ssize_t)n ? 0 : -EIO;
}

/*
 * Bytes of the token as they are on it: direct I/O, since the token's page
 * cache does not see what krtcc writes while krtcc holds the token open.
 */
static int token_read(off_t off, uint8_t *out, size_t n)
{
	// Rounds out to whole sectors for direct I/O: off 2580 and n 516 read from 2560 to 3584, 1024
	// bytes.
	off_t start = off & ~(off_t)511;
	size_t len = (size_t)((off + (off_t)n + 511) & ~(off_t)511) - (size_t)start;
	uint8_t *buf = aligned(len);
	int ret = token_rw(start, buf, len, 0);

	memcpy(out, buf + (off - start), n);
	free(buf);
	return ret;
}

static void token_zero(void)
{
	uint8_t *z = aligned(MiB);

	memset(z, 0, MiB);
	if (token_rw(0, z, MiB, 1))
		printf("could not clear the token\n");
	free(z);
}

static int kernel_log_has(const char *text)
{
	char cmd[256];

	snprintf(cmd, sizeof(cmd), "dmesg | grep -q '%s'", text);
	// grep -q exits 0 when the text matches, taken as a basic regular expression.
	return system(cmd) == 0;
}

/* The references a module holds: each cipher or MAC transform built on it is one. */
static int module_refs(const char *name)
{
	char path[96];
	FILE *f;
	int n = -1;

	snprintf(path, sizeof(path), "/sys/module/%s/refcnt", name);
	f = fopen(path, "r");
	if (f) {
		if (fscanf(f, "%d", &n) != 1)
			n = -1;
		fclose(f);
	}
	return n;
}

/* Bits of what an unprivileged caller saw on a token device. */
enum { TU_CONNECT = 1, TU_DISCONNECT = 2, TU_SERIAL = 4 };

static int token_unprivileged(int index, const struct krtcc_inbound_drv_context_t *in)
{
	int status = 0;
	pid_t pid = fork();

	if (pid == 0) {
		char path[64], serial[8] = { 0 };
		struct krtcc_inbound_drv_context_t copy = *in;
		int fd, bits = 0;

		snprintf(path, sizeof(path), "/dev/krtcc%d", index);
		fd = open(path, O_RDONLY);
		if (fd < 0 || setresgid(65534, 65534, 65534) || setresuid(65534, 65534, 65534))
			_exit(100);
		if (ioctl(fd, SCSI_IOCTL_HIDDEN_CONNECT, &copy) < 0 && errno == EPERM)
			bits |= TU_CONNECT;
		if (ioctl(fd, SCSI_IOCTL_HIDDEN_DISCONNECT, &copy) < 0 && errno == EPERM)
			bits |= TU_DISCONNECT;
		if (ioctl(fd, SCSI_IOCTL_HIDDEN_GETSNU, serial) == 0 &&
		    !memcmp(serial, FT_SERIAL, FT_SERIAL_SIZE))
			bits |= TU_SERIAL;
		_exit(bits);
	}
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

/*
 * The token layout over the token: closed until CONNECT, which the token
 * sees as exactly the caller's first 50 bytes; refusals change nothing;
 * the records on the token decrypt and their MACs verify on the host; a
 * record changed behind the driver's back fails its read alone.
 */
static void test_token_connect(void)
{
	// 2048 backing sectors hold 1048576 / 516 = 2032 whole records.
	const long long cap = 2048LL * 512 / 516;
	struct krtcc_inbound_drv_context_t in, *user;
	struct krtcc_ctl_add_ioctl_param p;
	uint8_t imit[32], data[32], other[32], serial[16], rec[1024];
	uint8_t *buf = aligned(64 * 512), *back = aligned(64 * 512), *raw = aligned(4096);
	struct ft_last before, after;
	uint32_t status = 0;
	uint8_t *page;
	int ok, bits, refs;
	unsigned s;

	key_of(91, imit);
	key_of(92, data);
	key_of(93, other);
	// The token is zeroed, so a record never written reads as zeros.
	token_zero();
	fill_record(&p, -1, TOKEN, calg_kuznechik, data);
	p.is_keys = 0;
	CHECK_ERR(add_rec(&p), 0, "token: ADD without keys");
	vt_check(dev_bytes(0) == cap * 512, "token: the token layout, %lld records", cap);
	CHECK_ERR(dev_rw(0, 0, buf, 512, 0), -EIO, "token: reads fail before CONNECT");

	memset(serial, 0xee, sizeof(serial));
	// The serial buffer is prefilled with 0xee; an unchanged byte 8 shows that exactly 8 bytes
	// came back.
	vt_check(dev_ioctl(0, SCSI_IOCTL_HIDDEN_GETSNU, serial) == 0 &&
			 !memcmp(serial, FT_SERIAL, FT_SERIAL_SIZE) && serial[8] == 0xee,
		 "token: GETSNU returns the token's serial, written by the token");
	vt_check(dev_ioctl(0, SCSI_IOCTL_HIDDEN_GETSTS, &status) == 0 && status == FT_STATUS,
		 "token: GETSTS returns the token's status");

	/* refusals: none reaches the token, or the token's own keeps the state */
	before = token_last();
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_CONNECT, NULL), -EINVAL,
		  "token: CONNECT without data gives EINVAL");
	inbound(&in, calg_kuznechik, imit, data, 0);
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_CONNECT, &in), -EINVAL,
		  "token: CONNECT with algorithm 2 on a token-layout device gives EINVAL");
	inbound(&in, 4, imit, data, 0);
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_CONNECT, &in), -EINVAL,
		  "token: CONNECT with algorithm 4 gives EINVAL");
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_DISCONNECT, &in), -EINVAL,
		  "token: so does DISCONNECT");
	inbound(&in, calg_zmh2, imit, data, 0);
	bits = token_unprivileged(0, &in);
	vt_check((bits & (TU_CONNECT | TU_DISCONNECT)) == (TU_CONNECT | TU_DISCONNECT),
		 "token: an unprivileged caller gets EPERM from CONNECT and DISCONNECT");
	vt_check(bits & TU_SERIAL, "token: and the serial from GETSNU");
	// All of these were refused before the token: its counters are unchanged.
	vt_check(token_calls() == before.connects + before.disconnects + before.refused,
		 "token: none of these reached the token");
	inbound(&in, calg_zmh2, imit, data, 1);
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_CONNECT, &in), -EACCES,
		  "token: a CONNECT the token refuses gives its answer");
	after = token_last();
	vt_check(after.refused == before.refused + 1 && dev_rw(0, 0, buf, 512, 0) == -EIO,
		 "token: it reached the token, and the device stays closed");

	/* the token reads the caller's own record: a page that ends after its 118 bytes */
	page = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	// The second page is made inaccessible and the record ends exactly at the boundary, so any
	// read past it faults.
	mprotect(page + 4096, 4096, PROT_NONE);
	user = (struct krtcc_inbound_drv_context_t *)(page + 4096 - sizeof(*user));
	inbound(user, calg_zmh2, imit, data, 0);
	// The module's references before CONNECT, compared after DISCONNECT.
	refs = module_refs("krt_magma");
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_CONNECT, user), 0,
		  "token: CONNECT with the keys, from a record at the end of a page");
	after = token_last();
	vt_check(after.connects == before.connects + 1 &&
			 after.last_cmd == SCSI_IOCTL_HIDDEN_CONNECT,
		 "token: the token took one CONNECT");
	// The fake token keeps the 50 bytes it read as last.
	vt_check_bytes(after.last, user, 50, "token: and saw exactly the caller's first 50 bytes");
	munmap(page, 8192);

	/* I/O, and the records on the token as the host computes them */
	pattern(buf, 64 * 512, 3);
	vt_check(dev_rw(0, 0, buf, 64 * 512, 1) == 0 && dev_rw(0, 0, back, 64 * 512, 0) == 0 &&
			 !memcmp(buf, back, 64 * 512),
		 "token: 64 sectors written and read back");
	vt_check(dev_rw(0, (cap - 1) * 512, buf, 512, 1) == 0 &&
			 dev_rw(0, (cap - 1) * 512, back, 512, 0) == 0 && !memcmp(buf, back, 512),
		 "token: so is the last record, at the end of the token");
	memset(back, 0xaa, 512);
	// The 0xaa prefill shows a read that did not fill the buffer.
	vt_check(dev_rw(0, 1000 * 512, back, 512, 0) == 0 && krtcc_meta_all_zero(back, 512),
		 "token: a record never written reads as zeros");
	for (s = 0, ok = 1; s < 64 && ok; s++) {
		uint32_t mac;

		// Record s lies at byte s × 516: 512 bytes of ciphertext and a 4-byte little-endian MAC.
		ok = token_read((off_t)s * 516, rec, 516) == 0;
		mac = krtcc_get_le32(rec + 512);
		// Decrypted under sector number s: this layout has no reserved sectors.
		krtcc_storage_decrypt(calg_magma, data, s, rec, 1);
		ok = ok && !memcmp(rec, buf + s * 512, 512) && mac == krt_sector_mac(imit, s, rec);
	}
	vt_check(ok, "token: records 0 to 63 decrypt on the host and their MACs verify%s",
		 ok ? "" : " (not all)");

	/* record 0 alone: the start of record 1 in the same backing sector stays */
	token_read(0, rec, 1024);
	memcpy(raw, rec, 1024);
	pattern(buf, 512, 77);
	dev_rw(0, 0, buf, 512, 1);
	token_read(0, rec, 1024);
	// Record 0 covers bytes 0 to 515; bytes 516 to 1023 belong to record 1 and must survive the
	// rewrite of the two backing sectors.
	vt_check(memcmp(rec, raw, 516) != 0 && !memcmp(rec + 516, raw + 516, 508),
		 "token: writing record 0 alone keeps bytes 516 to 1023");

	inbound(&in, calg_zmh2, imit, data, 0);
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_DISCONNECT, &in), 0, "token: DISCONNECT");
	after = token_last();
	vt_check(after.disconnects == before.disconnects + 1 &&
			 after.last_cmd == SCSI_IOCTL_HIDDEN_DISCONNECT &&
			 dev_rw(0, 0, back, 512, 0) == -EIO,
		 "token: the token took it, and reads fail again");
	vt_check(
		refs > 0 && module_refs("krt_magma") == refs,
		"token: its cipher and MAC transforms are gone with the keys (krt_magma %d refs, %d before CONNECT)",
		module_refs("krt_magma"), refs);

	/* one ciphertext byte of record 5 changed on the token meanwhile */
	token_rw(2560, raw, 512, 0); /* backing sector 5 holds bytes 20 to 531 of record 5 */
	raw[100] ^= 0x40;
	token_rw(2560, raw, 512, 1);
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_CONNECT, &in), 0, "token: CONNECT again");
	CHECK_ERR(dev_rw(0, 5 * 512, back, 512, 0), -EILSEQ,
		  "token: the changed record fails its read with EILSEQ");
	vt_check(kernel_log_has("Invalid mac at sector=5, sects=1"),
		 "token: with the log line of the MAC mismatch");
	vt_check(!kernel_log_has("Invalid mac at sector=5, sects=1.*mac="),
		 "token: which shows no MAC");
	pattern(buf, 64 * 512, 3);
	vt_check(dev_rw(0, 4 * 512, back, 512, 0) == 0 && !memcmp(back, buf + 4 * 512, 512) &&
			 dev_rw(0, 6 * 512, back, 512, 0) == 0 && !memcmp(back, buf + 6 * 512, 512),
		 "token: its neighbours 4 and 6 read as written");
	// Records 0 to 7 include record 5, so the whole read fails.
	CHECK_ERR(dev_rw(0, 0, back, 8 * 512, 0), -EILSEQ,
		  "token: a read of several records that takes it fails as a whole");

	/* another MAC key: every record written so far fails */
	inbound(&in, calg_zmh2, other, data, 0);
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_CONNECT, &in), 0,
		  "token: CONNECT while connected, with another MAC key");
	CHECK_ERR(dev_rw(0, 6 * 512, back, 512, 0), -EILSEQ,
		  "token: the records then fail their MAC");
	CHECK_ERR(rmv(0), 0, "token: a connected device is removed");
	vt_check(count_devices() == 0, "token: no device is left");
	free(buf);
	free(back);
	free(raw);
}

/*
 * The standard layout over a token: no metadata is read or written before
 * CONNECT; CONNECT initialises an empty token and later checks its key.
 */
static void test_token_standard(void)
{
	static uint8_t meta[KRTCC_META_SIZE];
	// The 1 MiB token is 2048 sectors; less the 10 reserved, 2038 sectors.
	const size_t all = (2048 - 10) * 512;
	struct krtcc_ioctl_reenc_info_param info;
	struct krtcc_ioctl_reenc_keys_history keys[4];
	struct krtcc_inbound_drv_context_t in;
	uint8_t key[32], other[32], *buf = aligned(all), *back = aligned(all);

	key_of(94, key);
	key_of(95, other);
	token_zero();
	CHECK_ERR(add(-1, TOKEN, calg_kuznechik, key), 0, "standard: ADD over the token");
	// Read with direct I/O, so the token's page cache cannot hide what krtcc wrote.
	token_read(0, meta, sizeof(meta));
	vt_check(krtcc_meta_all_zero(meta, sizeof(meta)) && dev_rw(0, 0, buf, 512, 0) == -EIO,
		 "standard: closed, and nothing written to the token");
	CHECK_ERR(reenc_info(0, &info), -ENOTCONN,
		  "standard: INFO before CONNECT gives ENOTCONN: the metadata wait for the key");
	inbound(&in, calg_zmh2, key, key, 0);
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_CONNECT, &in), -EINVAL,
		  "standard: CONNECT with algorithm 0 gives EINVAL");
	inbound(&in, calg_kuznechik, NULL, key, 0);
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_CONNECT, &in), 0, "standard: CONNECT");
	token_read(0, meta, sizeof(meta));
	vt_check(krtcc_meta_check(meta, calg_kuznechik, key, &krtcc_host_meta_ops) == 0,
		 "standard: the token now holds metadata of that key");
	pattern(buf, 4096, 21);
	vt_check(dev_rw(0, 0, buf, 4096, 1) == 0 && dev_rw(0, 0, back, 4096, 0) == 0 &&
			 !memcmp(buf, back, 4096),
		 "standard: the device serves I/O");
	token_read(5120, back, 4096);
	krtcc_storage_encrypt(calg_kuznechik, key, 10, buf, 8);
	// Device sector 0 lies at backing sector 10, byte 5120 of the token.
	vt_check(!memcmp(buf, back, 4096), "standard: sectors lie on the token after the metadata");
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_DISCONNECT, &in), 0, "standard: DISCONNECT");
	inbound(&in, calg_kuznechik, NULL, other, 0);
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_CONNECT, &in), -EKEYREJECTED,
		  "standard: CONNECT with another key gives EKEYREJECTED");
	CHECK_ERR(dev_rw(0, 0, back, 512, 0), -EIO, "standard: and leaves the device closed");
	inbound(&in, calg_kuznechik, NULL, key, 0);
	pattern(buf, 4096, 21);
	vt_check(dev_ioctl(0, SCSI_IOCTL_HIDDEN_CONNECT, &in) == 0 &&
			 dev_rw(0, 0, back, 4096, 0) == 0 && !memcmp(buf, back, 4096),
		 "standard: the right key opens it again on the same data");

	/* a re-encryption run that a DISCONNECT interrupts goes on after CONNECT */
	pattern(buf, all, 22);
	vt_check(dev_rw(0, 0, buf, all, 1) == 0, "standard: the whole device written");
	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, other), 0,
		  "standard: a run to another key starts");
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_DISCONNECT, &in), 0,
		  "standard: DISCONNECT while it may still run");
	inbound(&in, calg_kuznechik, NULL, other, 0);
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_CONNECT, &in), 0,
		  "standard: CONNECT with the new key, the current one of the history");
	// If the run was left in progress by the DISCONNECT, a start resumes it.
	if (reenc_info(0, &info) == 0 && info.info.is_reenc_in_progress)
		reenc(0, irpop_start, calg_kuznechik, other);
	vt_check(wait_idle(0, &info, 60) && info.keys_history_size == 2 &&
			 reenc_keys(0, keys, 4) == 2 && !memcmp(keys[0].key, other, 32),
		 "standard: the run ends idle under the new key");
	vt_check(dev_rw(0, 0, back, all, 0) == 0 && !memcmp(buf, back, all),
		 "standard: and the data read back as written");
	CHECK_ERR(rmv(0), 0, "standard: removed");
	free(buf);
	free(back);
}

/*
 * The token layout over a sparse 1 GiB image: its size, records at the
 * places where they straddle backing sectors, and the image as the host
 * computes it.
 */
static void test_token_layout(void)
{
	// Runs at 0, at 126 to 129 and at the last records: 128 records are 66048 bytes, 129 sectors,
	// so record 128 is the first after 0 to start on a sector boundary.
	static const uint64_t runs[][2] = {
		{ 0, 3 },
		{ 126, 4 },
		{ 1000, 300 },
		{ 2080890, 5 },
	};
	uint8_t imit[32], data[32], rec[516];
	uint8_t *buf = aligned(300 * 512), *back = aligned(300 * 512);
	struct krtcc_ctl_add_ioctl_param p;
	char a[32];
	size_t r;
	int ok = 1;

	key_of(96, imit);
	key_of(97, data);
	new_backing("/tmp/t.img", 1024LL * MiB, -1, a, sizeof(a));
	fill_record(&p, -1, a, calg_zmh2, data);
	memcpy(p.imit_key, imit, 32);
	CHECK_ERR(add_rec(&p), 0, "layout: algorithm 0 over a loop device of 1 GiB");
	// 1 GiB / 516 is 2080895 records (2080895 × 516 = 1073741820, 4 bytes left).
	vt_check(dev_bytes(0) == 2080895LL * 512, "layout: 2080895 sectors (%lld)",
		 dev_bytes(0) / 512);
	for (r = 0; r < sizeof(runs) / sizeof(runs[0]); r++) {
		size_t n = runs[r][1] * 512;

		pattern(buf, n, (unsigned)r);
		ok = ok && dev_rw(0, (off_t)runs[r][0] * 512, buf, n, 1) == 0 &&
		     dev_rw(0, (off_t)runs[r][0] * 512, back, n, 0) == 0 && !memcmp(buf, back, n);
	}
	vt_check(ok, "layout: runs at 0, 126, 1000 and the last sectors written and read back");
	CHECK_ERR(rmv(0), 0, "layout: removed");
	for (r = 0, ok = 1; r < sizeof(runs) / sizeof(runs[0]); r++) {
		uint64_t s;

		pattern(buf, runs[r][1] * 512, (unsigned)r);
		for (s = 0; s < runs[r][1] && ok; s++) {
			uint64_t rn = runs[r][0] + s;
			uint32_t mac;

			// The two helpers together must place record rn at byte rn × 516.
			ok = read_file("/tmp/t.img", (off_t)rn * 516, rec, 516) == 0 &&
			     zmhx_get_offset_in_sect(rn) * 512 +
					     zmhx_get_prev_data_size_by_sect(rn) ==
				     rn * 516;
			mac = krtcc_get_le32(rec + 512);
			krtcc_storage_decrypt(calg_magma, data, rn, rec, 1);
			ok = ok && !memcmp(rec, buf + s * 512, 512) &&
			     mac == krt_sector_mac(imit, rn, rec);
			if (!ok)
				printf("record %llu differs\n", (unsigned long long)rn);
		}
	}
	vt_check(ok, "layout: every record written decrypts on the host and its MAC verifies");
	// Record 3 lies right after the first run and was never written.
	read_file("/tmp/t.img", 3 * 516, rec, 516);
	vt_check(krtcc_meta_all_zero(rec, 516), "layout: the record after the first run is empty");
	loop_detach(a);
	unlink("/tmp/t.img");
	free(buf);
	free(back);
}

static void test_token_not_token(void)
{
	struct krtcc_ioctl_reenc_info_param info;
	uint8_t key[32], serial[8];
	char a[32];

	key_of(98, key);
	new_backing("/tmp/n.img", 1 * MiB, -1, a, sizeof(a));
	CHECK_ERR(add(-1, a, calg_zmh2, key), 0, "plain: a token-layout device over a loop device");
	CHECK_ERR(dev_ioctl(0, SCSI_IOCTL_HIDDEN_GETSNU, serial), -ENOTTY,
		  "plain: the pass-through is not served there");
	CHECK_ERR(reenc(0, irpop_start, calg_kuznechik, key), -EINVAL,
		  "plain: an algorithm-0 device refuses re-encryption");
	CHECK_ERR(reenc_info(0, &info), -EINVAL, "plain: and INFO");
	CHECK_ERR(rmv(0), 0, "plain: removed");
	loop_detach(a);
}

int main(int argc, char **argv)
{
	// Line-buffered, so nothing sits in the stdout buffer at a fork for children to print a second
	// time.
	setvbuf(stdout, NULL, _IOLBF, 0);
	// One argument picks a group of tests; with none, the general tests run.
	if (argc == 2 && !strcmp(argv[1], "writers")) {
		test_many_writers();
		return vt_summary();
	}
	if (argc == 2 && !strcmp(argv[1], "reenc")) {
		test_reenc_forward();
		test_reenc_refusals();
		test_reenc_crafted();
		test_reenc_pause();
		test_reenc_cancel();
		test_reenc_remove();
		test_reenc_parallel();
		test_remove_killed();
		return vt_summary();
	}
	if (argc == 2 && !strcmp(argv[1], "tear")) {
		// Only the presence of KRTCC_TEAR_SETTLES matters, not its value.
		tear_must_settle = getenv("KRTCC_TEAR_SETTLES") != NULL;
		test_header_tear();
		test_cancel_write_fails();
		test_undo_fails();
		test_reenc_grown();
		test_reenc_tear();
		return vt_summary();
	}
	if (argc == 2 && !strcmp(argv[1], "fail")) {
		test_reenc_fail();
		return vt_summary();
	}
	if (argc == 2 && !strcmp(argv[1], "token")) {
		test_token_connect();
		test_token_standard();
		test_token_not_token();
		test_token_layout();
		return vt_summary();
	}
	if (argc == 2 && !strcmp(argv[1], "addfail")) {
		test_add_fails();
		return vt_summary();
	}
	if (argc == 2 && !strcmp(argv[1], "keys")) {
		test_key_history();
		test_remove_under_load(3, 1);
		return vt_summary();
	}
	test_control_node();
	test_add_and_remove();
	test_add_errors();
	test_unprivileged();
	test_device_ioctls();
	test_device_ioctls_without_data();
	test_sizes();
	test_foreign_image();
	test_damaged_position();
	test_token_probe();
	test_on_disk_format(calg_magma);
	test_on_disk_format(calg_kuznechik);
	test_on_disk_format(calg_aes);
	test_remove_while_open();
	test_concurrent_control();
	test_remove_under_load(3, 0);
	return vt_summary();
}
