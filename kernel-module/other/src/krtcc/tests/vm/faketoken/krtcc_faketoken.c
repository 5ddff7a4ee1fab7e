// SPDX-License-Identifier: GPL-2.0
/*
 * Test stand-in for the hardware-token block driver: two RAM disks.
 * /dev/faketoken0 (its size in sectors is the parameter "sectors", 1 MiB
 * by default) behaves as the token's driver does towards krtcc:
 *
 *   0x53E7, the probe: writes "KRT" and its terminating zero into the
 *           4-byte buffer it is given, which must be a kernel address (a
 *           user address is refused with EINVAL: only the driver probes);
 *   0x53E2, 0x53E3: copy a fixed serial (8 bytes) and status (4 bytes) to
 *           the caller's memory;
 *   0x53E5, 0x53E6: read the 50-byte token record from the caller's
 *           memory; refuse it with EACCES when its command key is all
 *           zero.  What came last, and how many calls, FT_IOCTL_LAST tells.
 *
 * The disk stores whatever it is given whatever the connect state: the
 * gating is krtcc's.  /dev/faketoken1 (1 MiB) has no ioctl at all.
 */
#include <linux/blkdev.h>
#include <linux/highmem.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#include "krtcc_faketoken.h"

#define FT_PROBE      0x53E7
#define FT_GETSNU     0x53E2
#define FT_GETSTS     0x53E3
#define FT_CONNECT    0x53E5
#define FT_DISCONNECT 0x53E6
#define FT_KEY_OFF    18

static unsigned long sectors = 2048;
module_param(sectors, ulong, 0444);
MODULE_PARM_DESC(sectors, "size of faketoken0 in 512-byte sectors");

struct ft_disk {
	struct gendisk *gd;
	u8 *data;
	sector_t sectors;
};

static struct ft_disk ft_disks[2];
static int ft_major;
static DEFINE_MUTEX(ft_lock);
static struct ft_last ft_last;

static void ft_submit_bio(struct bio *bio)
{
	struct ft_disk *d = bio->bi_bdev->bd_disk->private_data;
	sector_t sector = bio->bi_iter.bi_sector;
	struct bvec_iter iter;
	struct bio_vec bv;

	bio_for_each_segment(bv, bio, iter) {
		u8 *p = d->data + (sector << SECTOR_SHIFT);

		if (sector + (bv.bv_len >> SECTOR_SHIFT) > d->sectors) {
			bio_io_error(bio);
			return;
		}
		if (bio_op(bio) == REQ_OP_WRITE)
			memcpy_from_bvec(p, &bv);
		else if (bio_op(bio) == REQ_OP_READ)
			memcpy_to_bvec(&bv, p);
		sector += bv.bv_len >> SECTOR_SHIFT;
	}
	bio_endio(bio);
}

/* 0x53E5 and 0x53E6: the record from the caller's memory. */
static int ft_record(unsigned int cmd, unsigned long arg)
{
	u8 rec[50];
	int ret = 0;

	if (copy_from_user(rec, (void __user *)arg, sizeof(rec)))
		return -EFAULT;
	mutex_lock(&ft_lock);
	memcpy(ft_last.last, rec, sizeof(rec));
	ft_last.last_cmd = cmd;
	if (!memchr_inv(rec + FT_KEY_OFF, 0, 32)) {
		ft_last.refused++;
		ret = -EACCES;
	} else if (cmd == FT_CONNECT) {
		ft_last.connects++;
	} else {
		ft_last.disconnects++;
	}
	mutex_unlock(&ft_lock);
	memzero_explicit(rec, sizeof(rec));
	return ret;
}

static int ft_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	static const u32 status = FT_STATUS;
	struct ft_last last;

	switch (cmd) {
	case FT_PROBE:
		/* a user address can only come from a process, not from the probe */
		if (access_ok((void __user *)arg, 4))
			return -EINVAL;
		memcpy((void *)arg, "KRT", 4);
		return 0;
	case FT_GETSNU:
		return copy_to_user((void __user *)arg, FT_SERIAL, FT_SERIAL_SIZE) ? -EFAULT : 0;
	case FT_GETSTS:
		return copy_to_user((void __user *)arg, &status, sizeof(status)) ? -EFAULT : 0;
	case FT_CONNECT:
	case FT_DISCONNECT:
		return ft_record(cmd, arg);
	case FT_IOCTL_LAST:
		mutex_lock(&ft_lock);
		last = ft_last;
		mutex_unlock(&ft_lock);
		return copy_to_user((void __user *)arg, &last, sizeof(last)) ? -EFAULT : 0;
	default:
		return -ENOTTY;
	}
}

static const struct block_device_operations ft_token_ops = {
	.owner = THIS_MODULE,
	.submit_bio = ft_submit_bio,
	.ioctl = ft_ioctl,
};

static const struct block_device_operations ft_plain_ops = {
	.owner = THIS_MODULE,
	.submit_bio = ft_submit_bio,
};

static void ft_cleanup(void)
{
	int i;

	for (i = 0; i < 2; i++) {
		if (ft_disks[i].gd) {
			del_gendisk(ft_disks[i].gd);
			put_disk(ft_disks[i].gd);
		}
		vfree(ft_disks[i].data);
	}
	if (ft_major > 0)
		unregister_blkdev(ft_major, "faketoken");
}

static int __init ft_init(void)
{
	int i, ret;

	if (!sectors || sectors > (1UL << 21)) /* up to 1 GiB */
		return -EINVAL;
	ft_major = register_blkdev(0, "faketoken");
	if (ft_major < 0)
		return ft_major;
	for (i = 0; i < 2; i++) {
		struct ft_disk *d = &ft_disks[i];
		struct gendisk *gd;

		d->sectors = i == 0 ? sectors : 2048;
		d->data = vzalloc(d->sectors << SECTOR_SHIFT);
		gd = blk_alloc_disk(NUMA_NO_NODE);
		if (!d->data || !gd) {
			if (gd)
				put_disk(gd);
			ft_cleanup();
			return -ENOMEM;
		}
		gd->major = ft_major;
		gd->first_minor = i;
		gd->minors = 1;
		gd->fops = i == 0 ? &ft_token_ops : &ft_plain_ops;
		gd->private_data = d;
		snprintf(gd->disk_name, DISK_NAME_LEN, "faketoken%d", i);
		set_capacity(gd, d->sectors);
		ret = add_disk(gd);
		if (ret) {
			put_disk(gd);
			ft_cleanup();
			return ret;
		}
		d->gd = gd;
	}
	return 0;
}

static void __exit ft_exit(void)
{
	ft_cleanup();
}

module_init(ft_init);
module_exit(ft_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("test stand-in for the hardware-token block driver");
