// SPDX-License-Identifier: GPL-2.0
/*
 * krtcc: an encrypting block device over a backing block device.  Module
 * load and unload, the control device /dev/krtcc-control, and the life of
 * a device: created by KRTCC_CTL_ADD, removed by KRTCC_CTL_REMOVE or at
 * unload.
 *
 * One mutex serialises control commands and unload.  A device is published
 * (add_disk) only once it is complete: backing device open, metadata
 * checked or written, worker threads running; only then, its disk added,
 * is it recorded as the holder of its backing device, and a failure there
 * takes it down as a removal does.  A failed ADD leaves nothing.
 * Removal works while the device is open, mounted or busy: the disk is
 * deleted while the workers still run, so dirty data reach the image, the
 * bios in flight drain, then the workers stop, the backing device is
 * released and the keys are wiped.  The record itself goes with the disk's
 * last reference (free_disk), after the last opener has closed it.  A
 * REMOVE whose caller is killed while the bios drain leaves the rest of the
 * teardown to a work item that holds the module; unload waits for it.
 */
#include <linux/module.h>
#include <linux/compat.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <linux/idr.h>
#include <linux/miscdevice.h>
#include <linux/sched/mm.h>
#include <linux/slab.h>
#include <linux/stringify.h>
#include <linux/uaccess.h>

#include "krtcc.h"

/* The build fills these in (CMake), as plain tokens. */
#ifndef KRTCC_BUILD_DATE
#define KRTCC_BUILD_DATE unknown
#endif
#ifndef KRTCC_BUILD_NUM
#define KRTCC_BUILD_NUM 0
#endif
#ifndef KRTCC_BUILD_HOST
#define KRTCC_BUILD_HOST unknown
#endif

static int major_num;
module_param(major_num, int, 0);
MODULE_PARM_DESC(major_num, "block major to register; 0 asks for a free one");

/*
 * Indexes, and the published devices under them.  An index stays taken
 * until its device record is freed: a device removed while it is still
 * open or mounted keeps it (under NULL) until its last close, so no new
 * device is given its name and numbers meanwhile.  The record is freed
 * outside krtcc_ctl_mutex, hence a mutex of the table's own, taken after
 * krtcc_ctl_mutex and never held across anything that frees a record.
 */
static DEFINE_IDR(krtcc_index_idr);
static DEFINE_MUTEX(krtcc_index_mutex);
static DEFINE_MUTEX(krtcc_ctl_mutex);
static struct workqueue_struct *krtcc_wq;
/* Device records allocated and not yet freed; must be 0 at unload. */
static atomic_t krtcc_records = ATOMIC_INIT(0);

static void krtcc_free_record(struct krtcc_t *dev)
{
	kfree_sensitive(dev);
	atomic_dec(&krtcc_records);
}

static void krtcc_free_disk(struct gendisk *gd)
{
	struct krtcc_t *dev = gd->private_data;

	/* an unpublished record is freed by the ADD that made it */
	if (dev && dev->is_published) {
		krtcc_info("device record of krtcc%d released", dev->number);
		mutex_lock(&krtcc_index_mutex);
		idr_remove(&krtcc_index_idr, dev->number);
		mutex_unlock(&krtcc_index_mutex);
		krtcc_free_record(dev);
	}
}

static int krtcc_getgeo(struct block_device *bdev, struct hd_geometry *geo)
{
	struct krtcc_t *dev = bdev->bd_disk->private_data;

	geo->heads = 4;
	geo->sectors = 16;
	geo->cylinders = (unsigned short)(dev->capacity >> 6);
	geo->start = 0;
	return 0;
}

/* Commands that carry or return keys. */
static bool krtcc_ioctl_has_keys(unsigned int cmd)
{
	return cmd == KRTCC_IOCTL_REENC || cmd == KRTCC_IOCTL_REENC_KEYS_HISTORY ||
	       cmd == SCSI_IOCTL_HIDDEN_CONNECT || cmd == SCSI_IOCTL_HIDDEN_DISCONNECT;
}

#ifdef KRTCC_TEST_HOOKS
#include "krtcc_test_hooks.h"

/*
 * A key change as re-encryption makes it: metadata read, changed, written,
 * with the same locks (krtcc_change_begin).  mx_reenc is what the
 * begin-write thread also waits for, so nothing allocated under it may
 * wait for writeback to this device (noio); removal takes mx_cmd after it
 * marked the device, so a device found alive here stays so until the
 * change is done.
 */
static int krtcc_test_keys(struct krtcc_t *dev, void __user *arg)
{
	struct krtcc_test_keys *req = memdup_user(arg, sizeof(*req));
	struct my_mempool_ptr meta = { 0 }, before = { 0 };
	struct krtcc_key_undo undo;
	unsigned int noio;
	bool undoable;
	int ret;

	if (IS_ERR(req))
		return PTR_ERR(req);
	if (mutex_lock_killable(&dev->mx_cmd)) {
		kfree_sensitive(req);
		return -EINTR;
	}
	noio = memalloc_noio_save();
	/* a pop frees the key it replaces: it is not undone */
	undoable = req->op != krtcc_test_pop;
	if (READ_ONCE(dev->is_dying)) {
		ret = -ENXIO;
		goto unlock;
	}
	if (dev->is_meta_unproven) {
		krtcc_err(
			"a change of the header of %s and its undo failed: refused until the device is added again",
			dev->path);
		ret = -ESTALE;
		goto unlock;
	}
	/*
	 * No thread starts meanwhile (starts take mx_cmd), and none may still
	 * be ending: its last write clears the area's end, past which a push
	 * could take the chain, as a start waits for it too.
	 */
	if (dev->reenc_shared_state.is_reenc_in_progress || READ_ONCE(dev->is_reenc)) {
		ret = -EBUSY;
		goto unlock;
	}
	ret = my_mempool_alloc(&meta, KRTCC_META_SIZE);
	if (!ret)
		ret = my_mempool_alloc(&before, KRTCC_META_SIZE);
	if (ret)
		goto unlock;
	krtcc_change_begin(dev);
	ret = krtcc_buffer_rw(dev, 0, meta.ptr, KRTCC_META_SIZE, REQ_OP_READ);
	if (!ret)
		ret = krtcc_meta_change_begin(dev, meta.ptr);
	if (ret)
		goto end;
	memcpy(before.ptr, meta.ptr, KRTCC_META_SIZE);
	if (undoable)
		krtcc_key_undo_save(dev, &undo);
	switch (req->op) {
	case krtcc_test_push:
		ret = krtcc_push_key_history(dev, meta.ptr, req->alg, req->key);
		break;
	case krtcc_test_push_old:
		ret = krtcc_push_old_key_history(dev, meta.ptr);
		break;
	case krtcc_test_pop:
		ret = krtcc_pop_key_history(dev, meta.ptr);
		break;
	default:
		ret = -EINVAL;
	}
	if (!ret) {
		ret = krtcc_meta_change_commit(dev, meta.ptr, before.ptr);
		/* a pop that did not land leaves the device on the key it made current */
		if (ret && !undoable)
			dev->is_meta_unproven = true;
	}
	if (undoable && ret)
		krtcc_key_undo_restore(dev, &undo);
	else if (undoable)
		krtcc_key_undo_drop(dev, &undo);
end:
	krtcc_change_end(dev);
unlock:
	if (before.ptr)
		memzero_explicit(before.ptr, KRTCC_META_SIZE);
	if (meta.ptr)
		memzero_explicit(meta.ptr, KRTCC_META_SIZE);
	my_mempool_free(&before);
	my_mempool_free(&meta);
	memalloc_noio_restore(noio);
	mutex_unlock(&dev->mx_cmd);
	kfree_sensitive(req);
	return ret;
}
#endif

static int krtcc_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	struct krtcc_t *dev = bdev->bd_disk->private_data;
	int ret;

	/*
	 * Every command carries data: one without is refused first, whether
	 * the command is known or not.  Whoever may open the node may send
	 * commands (INFO needs no privilege): no caller floods the log.
	 */
	if (!arg) {
		krtcc_info_ratelimited("begin; cmd=0x%x", cmd);
		krtcc_err_ratelimited("No data!");
		return -EINVAL;
	}
#ifdef KRTCC_TEST_HOOKS
	if (cmd == KRTCC_IOCTL_TEST_KEYS)
		return capable(CAP_SYS_ADMIN) ? krtcc_test_keys(dev, (void __user *)arg) : -EPERM;
#endif
	switch (cmd) {
	case KRTCC_IOCTL_REENC:
	case KRTCC_IOCTL_REENC_INFO:
	case KRTCC_IOCTL_REENC_KEYS_HISTORY:
	case SCSI_IOCTL_HIDDEN_GETSNU:
	case SCSI_IOCTL_HIDDEN_GETSTS:
	case SCSI_IOCTL_HIDDEN_CONNECT:
	case SCSI_IOCTL_HIDDEN_DISCONNECT:
		break;
	default:
		return -ENOTTY;
	}
	krtcc_info_ratelimited("begin; cmd=0x%x", cmd);
	if (krtcc_ioctl_has_keys(cmd) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (READ_ONCE(dev->is_dying))
		return -ENXIO;
	switch (cmd) {
	case SCSI_IOCTL_HIDDEN_GETSNU:
	case SCSI_IOCTL_HIDDEN_GETSTS:
	case SCSI_IOCTL_HIDDEN_CONNECT:
	case SCSI_IOCTL_HIDDEN_DISCONNECT:
		/* served only over a token; the answer is the token's */
		return dev->is_krt_driver ? krtcc_token_ioctl(dev, mode, cmd, arg) : -ENOTTY;
	default: /* the re-encryption commands */
		if (mutex_lock_killable(&dev->mx_cmd))
			return -EINTR;
		/* a removal takes mx_cmd after it marked the device */
		if (READ_ONCE(dev->is_dying))
			ret = -ENXIO;
		else if (dev->is_krt_driver && !dev->is_zmh && !dev->is_active)
			ret = -ENOTCONN; /* its metadata wait for CONNECT and its key */
		else
			ret = krtcc_reenc_ioctl(dev, cmd, (void __user *)arg);
		mutex_unlock(&dev->mx_cmd);
		return ret;
	}
}

static const struct block_device_operations krtcc_ops = {
	.owner = THIS_MODULE,
	.submit_bio = krtcc_submit_bio,
	.ioctl = krtcc_ioctl,
	.getgeo = krtcc_getgeo,
	.free_disk = krtcc_free_disk,
};

/*
 * Opens the backing device in mode, sets the capacity and, unless
 * deferred, starts the worker threads.
 */
int krtcc_start(struct krtcc_t *dev, fmode_t mode, bool is_deferred)
{
	struct block_device *bdev;
	sector_t raw;
	unsigned int max_hw;
	int ret;

	dev->mode = mode;
	krtcc_info("Open %s", dev->path);
	bdev = blkdev_get_by_path(dev->path, mode, dev);
	if (IS_ERR(bdev)) {
		ret = PTR_ERR(bdev);
		krtcc_err("krtcc_bdev_open(...) failed (%d)!; path=%s", ret, dev->path);
		return ret;
	}
	dev->bdev_raw = bdev;
	dev->is_bdev_raw_ok = true;
	krtcc_info("dev->path = \"%s\"", dev->path);
	/* the metadata, the data area and the token's records lie in 512-byte sectors */
	if (bdev_logical_block_size(bdev) != KRTCC_SECTOR_SIZE) {
		krtcc_err("%s has logical blocks of %u bytes; krtcc needs %u-byte ones", dev->path,
			  bdev_logical_block_size(bdev), KRTCC_SECTOR_SIZE);
		ret = -EOPNOTSUPP;
		goto close;
	}

	raw = bdev_nr_sectors(bdev);
	if (dev->is_zmh) {
		krtcc_info("HIT.1");
		dev->capacity = zmhx_get_size_in_sect(raw);
	} else if (raw <= KRTCC_RESERVED_SECTORS) {
		krtcc_err("too small target device!");
		ret = -EINVAL;
		goto close;
	} else {
		krtcc_info("HIT.2");
		dev->capacity = raw - KRTCC_RESERVED_SECTORS;
	}
	krtcc_info("Device real capacity: %llu", (unsigned long long)dev->capacity);
	set_capacity(dev->gd, dev->capacity);

	/*
	 * A bio is at most one piece, so no stage ever waits for a second
	 * pool buffer while it holds one.
	 */
	max_hw = min_t(unsigned int, queue_max_hw_sectors(bdev_get_queue(bdev)),
		       KRTCC_PIECE_LIMIT >> SECTOR_SHIFT);
	blk_queue_max_hw_sectors(dev->gd->queue, max_hw);
	krtcc_info("Max sectors: %u", max_hw);

	if (is_deferred) {
		dev->is_active = false;
		return 0;
	}
	ret = krtcc_run(dev);
	if (ret)
		goto close;
	return 0;
close:
	blkdev_put(bdev, mode);
	dev->bdev_raw = NULL;
	dev->is_bdev_raw_ok = false;
	return ret;
}

/* Starts the worker threads of a device whose backing device is open. */
int krtcc_run(struct krtcc_t *dev)
{
	int ret = krtcc_setup_threads(dev);

	if (ret) {
		krtcc_err("krtcc_setup_threads(...) failed (%d)!", ret);
		return ret;
	}
	spin_lock_irq(&dev->quartet.lock_beg);
	dev->is_active = true;
	spin_unlock_irq(&dev->quartet.lock_beg);
	krtcc_info("done initializing successfully");
	return 0;
}

/*
 * The block layer's record of which device sits over which: the links
 * /sys/block/krtccN/slaves/<backing> and /sys/block/<backing>/holders/
 * krtccN, as for a device mapper or md device.  User space reads it to
 * pair a device with its backing device by the kernel's word (a daemon
 * started anew finds the devices an earlier run left), never by a guess
 * from their sizes.  Only over a backing device held exclusively, whose
 * holder is the record: linked once add_disk has succeeded, the last step
 * of an ADD, and unlinked by the removal before del_gendisk.  The block
 * layer links a holder properly only to a disk it has added: before that,
 * 6.1 keeps the link pending until add_disk, whose own unwind, failing
 * late, drops the disk's slaves directory and leaves the backing device's
 * link behind, which no unlink then finds (and a later ADD of that index
 * over it fails on the name); later kernels refuse it.  del_gendisk drops
 * that directory too, hence the unlink before it.  A device over a token
 * holds it exclusively only between CONNECT and DISCONNECT, and is not
 * linked.
 */
#ifdef KRTCC_TEST_HOOKS
/*
 * Faults in the last steps of an ADD, for the tests: armed with "disk"
 * (add_disk fails late, once it has made the disk's entries in sysfs, as
 * memory running out there does: they go again, the disk is not freed) or
 * "link" (recording the holder fails).  Each once.
 */
static char test_add_fault[8];
module_param_string(test_add_fault, test_add_fault, sizeof(test_add_fault), 0600);

static bool krtcc_test_add_fault(struct krtcc_t *dev, const char *step)
{
	bool armed;

	kernel_param_lock(THIS_MODULE);
	armed = sysfs_streq(test_add_fault, step);
	if (armed)
		test_add_fault[0] = 0;
	kernel_param_unlock(THIS_MODULE);
	if (armed)
		krtcc_warn("test fault: the ADD of krtcc%d fails at %s", dev->number, step);
	return armed;
}
#endif

static int krtcc_link_holder(struct krtcc_t *dev)
{
	int ret;

#ifdef KRTCC_TEST_HOOKS
	if (krtcc_test_add_fault(dev, "link"))
		return -ENOMEM;
#endif
	ret = bd_link_disk_holder(dev->bdev_raw, dev->gd);

	if (ret)
		krtcc_err("recording krtcc%d as the holder of %s failed (%d)", dev->number,
			  dev->path, ret);
	else
		dev->is_holder_linked = true;
	return ret;
}

static void krtcc_unlink_holder(struct krtcc_t *dev)
{
	if (!dev->is_holder_linked)
		return;
	bd_unlink_disk_holder(dev->bdev_raw, dev->gd);
	dev->is_holder_linked = false;
}

/* Stops the worker threads and closes the backing device. */
void krtcc_stop(struct krtcc_t *dev)
{
	if (dev->is_active) {
		spin_lock_irq(&dev->quartet.lock_beg);
		dev->is_active = false;
		spin_unlock_irq(&dev->quartet.lock_beg);
		krtcc_done_threads(dev);
	}
	if (dev->is_bdev_raw_ok) {
		blkdev_put(dev->bdev_raw, dev->mode);
		dev->bdev_raw = NULL;
		dev->is_bdev_raw_ok = false;
	}
}

/*
 * Asks the backing device's driver whether it is the hardware-token
 * driver; only a driver that has an ioctl is asked.
 */
static bool krtcc_probe_token(struct krtcc_t *dev)
{
	const struct block_device_operations *fops = dev->bdev_raw->bd_disk->fops;
	char answer[4] = { 0 };

	if (!fops->ioctl)
		return false;
	fops->ioctl(dev->bdev_raw, 0, SCSI_IOCTL_HIDDEN_PROBE, (unsigned long)answer);
	return memcmp(answer, "KRT", 4) == 0;
}

/* add_disk, and in the test build its late failure */
static int krtcc_add_disk(struct krtcc_t *dev)
{
	int ret = add_disk(dev->gd);

#ifdef KRTCC_TEST_HOOKS
	/*
	 * The state a late failure of add_disk leaves; nothing opens the disk
	 * meanwhile in the tests, so it is freed as one never added.  Unlike a
	 * real late failure, the disk could be opened between add_disk and
	 * del_gendisk here: the test build must never run where anything
	 * opens new disks by itself (udev), only in the test VM.
	 */
	if (!ret && krtcc_test_add_fault(dev, "disk")) {
		del_gendisk(dev->gd);
		ret = -ENOMEM;
	}
#endif
	return ret;
}

/* Takes a device down that was never published. */
static void krtcc_unwind(struct krtcc_t *dev)
{
	krtcc_stop(dev);
	krtcc_done_crypto_context_all(dev);
	mutex_lock(&krtcc_index_mutex);
	idr_remove(&krtcc_index_idr, dev->number);
	mutex_unlock(&krtcc_index_mutex);
	if (dev->gd)
		put_disk(dev->gd);
	memzero_explicit(&dev->context, sizeof(dev->context));
	krtcc_free_record(dev);
}

/* Builds a complete, unpublished device for a validated ADD record. */
static int krtcc_add(const struct krtcc_ctl_add_ioctl_param *p, struct krtcc_t **out)
{
	struct krtcc_t *dev;
	struct gendisk *gd;
	int ret;

	krtcc_info("begin");
	dev = kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev) {
		krtcc_err("kzalloc(sizeof(krtcc_t), ...) failed!");
		return -ENOMEM;
	}
	atomic_inc(&krtcc_records);
	mutex_init(&dev->mx_reenc);
	krtcc_reenc_init(dev);
	init_rwsem(&dev->ctx_lock);
	atomic_set(&dev->inflight, 0);
	init_waitqueue_head(&dev->idle_event);
	krtcc_init_blq(dev);
	strscpy(dev->path, p->name, sizeof(dev->path));

	/* reserve the index now; the record is stored once it is published */
	mutex_lock(&krtcc_index_mutex);
	ret = p->n < 0 ? idr_alloc(&krtcc_index_idr, NULL, 0, KRTCC_MAX_INDEX + 1, GFP_KERNEL) :
			 idr_alloc(&krtcc_index_idr, NULL, p->n, p->n + 1, GFP_KERNEL);
	mutex_unlock(&krtcc_index_mutex);
	if (ret < 0) {
		if (ret == -ENOSPC && p->n >= 0)
			ret = -EEXIST;
		krtcc_info("res = %d;", ret);
		atomic_dec(&krtcc_records);
		kfree(dev);
		return ret;
	}
	dev->number = ret;
	krtcc_info("res=%d", ret);

	gd = blk_alloc_disk(NUMA_NO_NODE);
	if (!gd) {
		krtcc_err("alloc_disk failed");
		ret = -ENOMEM;
		goto fail;
	}
	gd->major = major_num;
	gd->first_minor = dev->number * KRTCC_MINORS_PER_DEVICE;
	gd->minors = KRTCC_MINORS_PER_DEVICE;
	gd->fops = &krtcc_ops;
	gd->private_data = dev;
	snprintf(gd->disk_name, DISK_NAME_LEN, "%s%d", KRTCC_MODULE_NAME, dev->number);
	blk_queue_logical_block_size(gd->queue, KRTCC_SECTOR_SIZE);
	/* flushes and FUA are passed on to the backing device */
	blk_queue_write_cache(gd->queue, true, true);
	dev->gd = gd;

	/* without keys only a token device can be made: in the token layout */
	dev->is_zmh = !p->is_keys || p->alg_id == calg_zmh2;
	if (p->is_keys) {
		dev->context.alg_id = p->alg_id;
		memcpy(dev->context.data_key, p->data_key, KRTCC_KEY_SIZE);
		if (p->alg_id == calg_zmh2)
			memcpy(dev->context.imit_key, p->imit_key, KRTCC_KEY_SIZE);
	}
	init_transfer_object(dev);

	krtcc_info("check for krt driver");
	ret = krtcc_start(dev, KRTCC_PROBE_MODE, true);
	if (ret)
		goto fail;
	dev->is_krt_driver = krtcc_probe_token(dev);
	if (dev->is_krt_driver) {
		/*
		 * Left open read-only and closed for I/O: CONNECT brings the
		 * keys, and only then may the metadata of a standard layout
		 * be read or written.
		 */
		krtcc_info("*** krt driver detected! ***");
		if (p->is_keys)
			krtcc_info("calg and keys specified");
		else
			krtcc_info("calg and keys not specified");
		memzero_explicit(&dev->context, sizeof(dev->context));
		dev->context.alg_id = dev->is_zmh ? calg_zmh2 : p->alg_id;
		goto done;
	}
	krtcc_stop(dev);
	krtcc_info("*** krt driver is not detected! ***");
	if (!p->is_keys) {
		/* there is no built-in key: a device without keys would not be secret */
		krtcc_err("calg and keys not specified");
		ret = -EINVAL;
		goto fail;
	}
	krtcc_info("calg and keys specified");

	ret = krtcc_init_crypto_context(dev);
	if (ret)
		goto fail;
	ret = krtcc_start(dev, KRTCC_BDEV_MODE, false);
	if (ret) {
		krtcc_err("krtcc_start(dev, KRTCC_BDEV_MODE, false) failed!");
		goto fail;
	}
	if (dev->is_zmh)
		krtcc_info("For ZMH2 metadata will not be used.");
	else
		ret = krtcc_load_metadata(dev);
	if (ret)
		goto fail;
done:
	*out = dev;
	krtcc_info("end (%d)", dev->number);
	return 0;
fail:
	krtcc_info("end (%d)", ret);
	krtcc_unwind(dev);
	return ret;
}

/* The teardown once no bio is in flight any more. */
static void krtcc_remove_finish(struct krtcc_t *dev)
{
	wait_event(dev->idle_event, atomic_read(&dev->inflight) == 0);
	/*
	 * A device command under way (a CONNECT reopens the backing device)
	 * ends first; later ones find is_dying.  The re-encryption thread
	 * finishes its chunk and writes the header; its I/O goes to the
	 * backing device directly, which it still needs.
	 */
	mutex_lock(&dev->mx_cmd);
	krtcc_reenc_reap(dev);
	/*
	 * A device command that changes keys holds mx_reenc and checks
	 * is_dying under it: one under way finishes with the backing device
	 * and contexts still there, later ones touch nothing.
	 */
	mutex_lock(&dev->mx_reenc);
	krtcc_stop(dev);
	krtcc_done_crypto_context_all(dev);
	memzero_explicit(&dev->context, sizeof(dev->context));
	mutex_unlock(&dev->mx_reenc);
	mutex_unlock(&dev->mx_cmd);
	krtcc_info("block device was removed");
	put_disk(dev->gd);
}

static void krtcc_remove_work(struct work_struct *work)
{
	krtcc_remove_finish(container_of(work, struct krtcc_t, remove_work));
	module_put(THIS_MODULE);
}

/*
 * Takes a published device down; the record goes with the disk's last
 * reference.  0, or -EINTR when the caller was killed while the bios
 * drained: the device goes all the same, in the background.
 */
static int krtcc_remove_device(struct krtcc_t *dev)
{
	/*
	 * Before del_gendisk drops the disk's slaves directory, or the
	 * backing device's link would stay; the backing device is still held.
	 */
	krtcc_unlink_holder(dev);
	/* the workers still run: dirty data of the disk are written back */
	del_gendisk(dev->gd);
	spin_lock_irq(&dev->quartet.lock_beg);
	WRITE_ONCE(dev->is_dying, true);
	spin_unlock_irq(&dev->quartet.lock_beg);
	if (wait_event_killable(dev->idle_event, atomic_read(&dev->inflight) == 0)) {
		/* the work item may free the record as soon as it is queued */
		int number = dev->number;

		__module_get(THIS_MODULE);
		INIT_WORK(&dev->remove_work, krtcc_remove_work);
		queue_work(krtcc_wq, &dev->remove_work);
		krtcc_warn("the caller of REMOVE was killed; krtcc%d goes in the background",
			   number);
		return -EINTR;
	}
	krtcc_remove_finish(dev);
	return 0;
}

/*
 * The published device under index, or for a negative index the one with
 * the lowest; a removed one is no longer found.  krtcc_ctl_mutex held.
 */
static struct krtcc_t *krtcc_lookup(int index)
{
	struct krtcc_t *dev;
	int id = 0;

	mutex_lock(&krtcc_index_mutex);
	dev = index >= 0 ? idr_find(&krtcc_index_idr, index) : idr_get_next(&krtcc_index_idr, &id);
	mutex_unlock(&krtcc_index_mutex);
	return dev;
}

/* Takes a published device out of the table; its index stays taken until its record is freed. */
static void krtcc_unlist(struct krtcc_t *dev)
{
	mutex_lock(&krtcc_index_mutex);
	idr_replace(&krtcc_index_idr, NULL, dev->number);
	mutex_unlock(&krtcc_index_mutex);
}

static long krtcc_ctl_add(unsigned long parm)
{
	void __user *uparm = (void __user *)parm;
	struct krtcc_ctl_add_ioctl_param *p;
	struct krtcc_t *dev = NULL;
	long ret;

	krtcc_info("KRTCC_CTL_ADD");
	p = kmalloc(sizeof(*p), GFP_KERNEL);
	if (!p) {
		krtcc_err("Unable to allocate krtcc_ctl_add_ioctl_param!");
		return -ENOMEM;
	}
	if (copy_from_user(p, uparm, sizeof(*p))) {
		krtcc_err("error while copy_from_user(...)");
		ret = -EFAULT;
		goto out;
	}
	if (!memchr(p->name, 0, sizeof(p->name))) {
		krtcc_err("the backing device path is not terminated");
		ret = -EINVAL;
		goto out;
	}
	krtcc_info("cmd=KRTCC_CTL_ADD; acaip: n=%d; name=\"%s\"; is_keys=%s; alg_id=%d", p->n,
		   p->name, p->is_keys ? "true" : "false", p->alg_id);
	if (p->n > KRTCC_MAX_INDEX) {
		krtcc_err("index %d is above %d", p->n, KRTCC_MAX_INDEX);
		ret = -EINVAL;
		goto out;
	}
	if (p->is_keys && (p->alg_id < KRTCC_ALG_MIN || p->alg_id > KRTCC_ALG_MAX)) {
		krtcc_err("ERROR: unsupported alg_id.");
		ret = -EINVAL;
		goto out;
	}

	mutex_lock(&krtcc_ctl_mutex);
	if (p->n >= 0 && krtcc_lookup(p->n)) {
		krtcc_err("/dev/krtcc%d already exist", p->n);
		ret = -EEXIST;
		goto unlock;
	}
	ret = krtcc_add(p, &dev);
	if (ret)
		goto unlock;
	if (p->n == -1) {
		p->n = dev->number;
		if (copy_to_user(uparm, p, sizeof(*p))) {
			krtcc_err("error while copy_to_user(...)");
			ret = -EFAULT;
		}
	}
	if (!ret)
		ret = krtcc_add_disk(dev);
	if (ret) {
		krtcc_unwind(dev);
		goto unlock;
	}
	/* from here on the record goes with the disk's last reference */
	dev->is_published = true;
	if (!dev->is_krt_driver) {
		ret = krtcc_link_holder(dev);
		if (ret) {
			/* the disk may be open already: it goes as a removed one does, never listed */
			krtcc_remove_device(dev);
			goto unlock;
		}
	}
	mutex_lock(&krtcc_index_mutex);
	idr_replace(&krtcc_index_idr, dev, dev->number);
	mutex_unlock(&krtcc_index_mutex);
unlock:
	mutex_unlock(&krtcc_ctl_mutex);
out:
	kfree_sensitive(p);
	krtcc_info("end (%ld)", ret);
	return ret;
}

static long krtcc_ctl_remove(unsigned long parm)
{
	int index = (int)(u32)parm;
	struct krtcc_t *dev;
	long ret;

	krtcc_info("KRTCC_CTL_REMOVE");
	mutex_lock(&krtcc_ctl_mutex);
	dev = krtcc_lookup(index);
	if (!dev) {
		ret = -ENODEV;
	} else {
		ret = dev->number;
		krtcc_unlist(dev);
		if (krtcc_remove_device(dev))
			ret = -EINTR;
	}
	mutex_unlock(&krtcc_ctl_mutex);
	krtcc_info("end (%ld)", ret);
	return ret;
}

static long krtcc_control_ioctl(struct file *file, unsigned int cmd, unsigned long parm)
{
	krtcc_info("begin; cmd=0x%x; parm=0x%lx", cmd, parm);
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	switch (cmd) {
	case KRTCC_CTL_ADD:
		return krtcc_ctl_add(parm);
	case KRTCC_CTL_REMOVE:
		return krtcc_ctl_remove(parm);
	default:
		return -ENOSYS;
	}
}

#ifdef CONFIG_COMPAT
/* ADD carries an address, REMOVE its index by value: only the address is converted. */
static long krtcc_control_compat_ioctl(struct file *file, unsigned int cmd, unsigned long parm)
{
	if (cmd == KRTCC_CTL_ADD)
		parm = (unsigned long)compat_ptr(parm);
	return krtcc_control_ioctl(file, cmd, parm);
}
#endif

static const struct file_operations krtcc_ctl_fops = {
	.owner = THIS_MODULE,
	.open = nonseekable_open,
	.llseek = noop_llseek,
	.unlocked_ioctl = krtcc_control_ioctl,
#ifdef CONFIG_COMPAT
	.compat_ioctl = krtcc_control_compat_ioctl,
#endif
};

static struct miscdevice krtcc_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = KRTCC_CONTROL_NAME,
	.fops = &krtcc_ctl_fops,
	.mode = 0600,
};

static int __init krtcc_init(void)
{
	int ret;

	krtcc_info("build date: %s; build num: %d", __stringify(KRTCC_BUILD_DATE), KRTCC_BUILD_NUM);
	krtcc_info("build host: %s", __stringify(KRTCC_BUILD_HOST));
	krtcc_wq = alloc_workqueue("krtcc", WQ_MEM_RECLAIM, 0);
	if (!krtcc_wq)
		return -ENOMEM;
	ret = my_mempools_init();
	if (ret) {
		krtcc_err("error while my_mempools_init()");
		destroy_workqueue(krtcc_wq);
		return ret;
	}
	/* the major first: a control command may come as soon as the node exists */
	ret = register_blkdev(major_num, KRTCC_MODULE_NAME);
	if (ret < 0) {
		krtcc_err("unable to get major number");
		my_mempools_done();
		destroy_workqueue(krtcc_wq);
		return ret;
	}
	if (major_num == 0)
		major_num = ret;
	ret = misc_register(&krtcc_misc);
	if (ret) {
		krtcc_err("error while misc_register(...)");
		unregister_blkdev(major_num, KRTCC_MODULE_NAME);
		my_mempools_done();
		destroy_workqueue(krtcc_wq);
		return ret;
	}
	return 0;
}

static void __exit krtcc_exit(void)
{
	struct krtcc_t *dev;

	misc_deregister(&krtcc_misc);
	mutex_lock(&krtcc_ctl_mutex);
	while ((dev = krtcc_lookup(-1))) {
		krtcc_info("begin; id=%d; ptr=%pK; path=/dev/krtcc%d", dev->number, dev,
			   dev->number);
		krtcc_unlist(dev);
		krtcc_remove_device(dev);
	}
	mutex_unlock(&krtcc_ctl_mutex);
	/* teardowns left by killed REMOVE callers (and by this one, if killed) */
	destroy_workqueue(krtcc_wq);
	idr_destroy(&krtcc_index_idr);
	unregister_blkdev(major_num, KRTCC_MODULE_NAME);
	my_mempools_done();
	WARN(atomic_read(&krtcc_records), "krtcc: %d device records were never freed",
	     atomic_read(&krtcc_records));
}

module_init(krtcc_init);
module_exit(krtcc_exit);
MODULE_LICENSE("GPL");
MODULE_VERSION("1.0");
MODULE_DESCRIPTION("krtcc: encrypting block device");
MODULE_ALIAS("devname:" KRTCC_CONTROL_NAME);
MODULE_ALIAS("char-major-10-255");
