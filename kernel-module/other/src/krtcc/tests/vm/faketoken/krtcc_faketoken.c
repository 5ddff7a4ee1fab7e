// SPDX-License-Identifier: GPL-2.0
/*
 * Test stand-in for the hardware-token block driver: two small RAM disks.
 * /dev/faketoken0 answers the token probe (ioctl 0x53E7) by writing "KRT"
 * and its terminating zero into the 4-byte kernel buffer it is given, as the
 * token's driver does; /dev/faketoken1 has no ioctl at all.
 */
#include <linux/blkdev.h>
#include <linux/highmem.h>
#include <linux/module.h>
#include <linux/vmalloc.h>

#define FT_SECTORS 2048 /* 1 MiB each */
#define FT_PROBE   0x53E7

struct ft_disk {
	struct gendisk *gd;
	u8 *data;
};

static struct ft_disk ft_disks[2];
static int ft_major;

static void ft_submit_bio(struct bio *bio)
{
	struct ft_disk *d = bio->bi_bdev->bd_disk->private_data;
	sector_t sector = bio->bi_iter.bi_sector;
	struct bvec_iter iter;
	struct bio_vec bv;

	bio_for_each_segment(bv, bio, iter) {
		u8 *p = d->data + (sector << SECTOR_SHIFT);

		if (sector + (bv.bv_len >> SECTOR_SHIFT) > FT_SECTORS) {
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

static int ft_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	if (cmd != FT_PROBE)
		return -ENOTTY;
	memcpy((void *)arg, "KRT", 4);
	return 0;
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

	ft_major = register_blkdev(0, "faketoken");
	if (ft_major < 0)
		return ft_major;
	for (i = 0; i < 2; i++) {
		struct ft_disk *d = &ft_disks[i];
		struct gendisk *gd;

		d->data = vzalloc(FT_SECTORS << SECTOR_SHIFT);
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
		set_capacity(gd, FT_SECTORS);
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
