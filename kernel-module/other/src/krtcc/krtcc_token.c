// SPDX-License-Identifier: GPL-2.0
/*
 * Hardware-token mode: the token layout of algorithm 0 and the pass-through
 * to the token's own block driver.
 *
 * Layout.  Each device sector is a 516-byte record on the backing device:
 * the sector Magma-encrypted under its own key, then the MAC of the sector
 * in clear under a key derived from imit_key for that sector.  The records
 * lie back to back (krtcc_zmhx.h), so a run of records starts and ends in
 * the middle of backing sectors.  A read takes every backing sector that
 * holds the run and opens the records where they lie; a write builds the
 * records in a buffer laid out like those backing sectors and, just before
 * it writes them, fills the bytes in front of the first record and behind
 * the last one from the disk, so the neighbours that share those sectors
 * keep their bytes.  Only the one end-write thread writes, so two such
 * read-modify-writes never overlap.  Write buffers carry one spare sector
 * behind the records for those edge reads: the end-write thread never has
 * to allocate.
 *
 * A record whose MAC does not match fails its read with EILSEQ: handing out
 * zeros instead would let a file system write them back over the record.
 * A record that is all zero was never written and reads as zeros, so a new
 * token can be formatted.  Each context (one per thread and key) has a MAC
 * transform of its own, keyed for every sector.
 *
 * Pass-through.  A device whose backing device answered the token probe
 * stays closed until SCSI_IOCTL_HIDDEN_CONNECT: the token's driver gets the
 * caller's own record (its first 50 bytes), and only once it accepted them
 * does the device take the algorithm and keys, reopen the backing device
 * for writing, check or initialise the metadata of a standard layout, and
 * start its threads.  SCSI_IOCTL_HIDDEN_DISCONNECT closes it again.  Both
 * first stop a re-encryption thread (it finishes its chunk and writes the
 * header; a start after the next CONNECT resumes the run), since they take
 * its backing device away.  The device's command mutex keeps these, the
 * re-encryption commands and the removal apart.
 */
#include <linux/highmem.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <asm/unaligned.h>

#include "../cryptoapi/krt_magma/krt_magma.h"
#include "krtcc.h"

/* ------------------------------------------------------------------ MAC */

/* The MAC of one sector in clear, i being its record number. */
static int crypto_zmhx_data_mac(struct crypto_shash *tfm, const u8 *key, u64 i, const u8 *buffer,
				u32 *mac)
{
	u8 k[KRTCC_KEY_SIZE], out[ZMHX_MAC_SIZE];
	int ret;

	SHASH_DESC_ON_STACK(desc, tfm);

	desc->tfm = tfm;
	ret = zmhx_data_divers_key(key, i, k);
	if (ret) {
		krtcc_err_ratelimited("Error while zmhx_data_divers_key(..): %d.", ret);
		goto out;
	}
	ret = crypto_shash_setkey(tfm, k, sizeof(k));
	if (ret) {
		krtcc_err_ratelimited("Error while crypto_shash_setkey(..): %d.", ret);
		goto out;
	}
	ret = crypto_shash_init(desc);
	if (ret) {
		krtcc_err_ratelimited("Error while crypto_shash_init(..): %d.", ret);
		goto out;
	}
	ret = crypto_shash_update(desc, buffer, ZMHX_SECTOR_SIZE);
	if (ret) {
		krtcc_err_ratelimited("Error while crypto_shash_update(..): %d.", ret);
		goto out;
	}
	ret = crypto_shash_final(desc, out);
	if (ret) {
		krtcc_err_ratelimited("Error while crypto_shash_final(..): %d.", ret);
		goto out;
	}
	*mac = get_unaligned_le32(out);
out:
	shash_desc_zero(desc);
	memzero_explicit(k, sizeof(k));
	return ret;
}

int krtcc_token_ctx_init(struct crypt_ctx *c, const u8 *imit_key)
{
	struct cryptoapi_ctx *each[] = { &c->encrypt, &c->decrypt };
	size_t i;

	for (i = 0; i < ARRAY_SIZE(each); i++) {
		struct crypto_shash *tfm = crypto_alloc_shash("krt_mac", 0, 0);

		if (IS_ERR(tfm)) {
			krtcc_err("error allocating krt_mac: %ld", PTR_ERR(tfm));
			return PTR_ERR(tfm);
		}
		each[i]->mac = tfm;
		memcpy(each[i]->imit_key, imit_key, KRTCC_KEY_SIZE);
	}
	return 0;
}

/* ---------------------------------------------------------------- records */

/* Seals the sector in clear at rec into its record s: MAC, then ciphertext. */
static int de_lute_buffer_zmhx2(u64 s, u8 *rec, struct cryptoapi_ctx *ctx)
{
	u32 mac;
	int ret = crypto_zmhx_data_mac(ctx->mac, ctx->imit_key, s, rec, &mac);

	if (ret)
		return ret;
	krtcc_put_le32(rec + ZMHX_SECTOR_SIZE, mac);
	return CAPI_DoCBCSector((unsigned long)s, rec, ctx, true);
}

/* Opens record s at rec in place: its first 512 bytes are then the sector. */
static int e_vaporate_buffer_zmhx2(u64 s, u32 sects, u8 *rec, struct cryptoapi_ctx *ctx)
{
	u32 stored, calc;
	int ret;

	if (krtcc_meta_all_zero(rec, ZMHX_RECORD_SIZE))
		return 0; /* never written */
	stored = krtcc_get_le32(rec + ZMHX_SECTOR_SIZE);
	ret = CAPI_DoCBCSector((unsigned long)s, rec, ctx, false);
	if (!ret)
		ret = crypto_zmhx_data_mac(ctx->mac, ctx->imit_key, s, rec, &calc);
	if (ret)
		return ret;
	if (calc != stored) {
		/* no MAC in the log: neither what is stored nor what the key gives */
		krtcc_err_ratelimited("Invalid mac at sector=%ld, sects=%d", (long)s, (int)sects);
		memzero_explicit(rec, ZMHX_SECTOR_SIZE);
		return -EILSEQ;
	}
	return 0;
}

/* ------------------------------------------------------------- transfers */

/* Write buffers: the backing sectors of the run and a spare one for the edges. */
size_t krtcc_token_piece_bytes(sector_t sector, u32 nsects)
{
	return (size_t)(zmhx_get_buf_size_in_sect(nsects, sector) + 1) << SECTOR_SHIFT;
}

static int krt_transfer_read_zmhx2(struct my_mempool_ptr *dst, struct krtcc_t *dev, sector_t sector,
				   u32 nsects, struct krtcc_batch *batch)
{
	size_t len = (size_t)zmhx_get_buf_size_in_sect(nsects, sector) << SECTOR_SHIFT;
	int ret = my_mempool_alloc(dst, len);

	if (ret)
		return ret;
	ret = krtcc_buffer_start(dev, zmhx_get_offset_in_sect(sector), dst->ptr, len, REQ_OP_READ,
				 batch);
	if (ret) {
		krtcc_err_ratelimited("i/o error in main transaction!");
		my_mempool_free(dst);
	}
	return ret;
}

/*
 * buf holds the backing sectors of the run; the sectors in clear go to the
 * bio at *iter, or to buf from its start (each lands before the records
 * still to be opened, so they are opened in order).
 */
static int krt_transfer_decrypt_zmhx2(struct krtcc_t *dev, sector_t sector, u32 nsects, u8 *buf,
				      struct bio *bio, struct bvec_iter *iter,
				      struct cryptoapi_ctx *ctx)
{
	u8 *rec = buf + zmhx_get_prev_data_size_by_sect(sector);
	u32 i;
	int ret;

	for (i = 0; i < nsects; i++, rec += ZMHX_RECORD_SIZE) {
		ret = e_vaporate_buffer_zmhx2(sector + i, nsects, rec, ctx);
		if (ret)
			return ret;
		if (bio) {
			struct bio_vec bv = bio_iter_iovec(bio, *iter);

			memcpy_to_page(bv.bv_page, bv.bv_offset, rec, ZMHX_SECTOR_SIZE);
			bio_advance_iter_single(bio, iter, ZMHX_SECTOR_SIZE);
		} else {
			memmove(buf + (size_t)i * ZMHX_SECTOR_SIZE, rec, ZMHX_SECTOR_SIZE);
		}
	}
	return 0;
}

/*
 * Builds the records in buf as they will lie on the backing sectors.  The
 * sectors in clear come from the bio at *iter, or from buf itself, 512
 * bytes each from its start: then the records are built last first, as
 * each one lies behind the sectors still to be sealed.
 */
static int krt_transfer_encrypt_zmhx2(struct krtcc_t *dev, sector_t sector, u32 nsects, u8 *buf,
				      struct bio *bio, struct bvec_iter *iter,
				      struct cryptoapi_ctx *ctx)
{
	u8 *recs = buf + zmhx_get_prev_data_size_by_sect(sector);
	u32 i;
	int ret;

	if (bio) {
		for (i = 0; i < nsects; i++) {
			struct bio_vec bv = bio_iter_iovec(bio, *iter);
			u8 *rec = recs + (size_t)i * ZMHX_RECORD_SIZE;

			memcpy_from_page(rec, bv.bv_page, bv.bv_offset, ZMHX_SECTOR_SIZE);
			bio_advance_iter_single(bio, iter, ZMHX_SECTOR_SIZE);
			ret = de_lute_buffer_zmhx2(sector + i, rec, ctx);
			if (ret)
				return ret;
		}
		return 0;
	}
	for (i = nsects; i-- > 0;) {
		u8 *rec = recs + (size_t)i * ZMHX_RECORD_SIZE;

		memmove(rec, buf + (size_t)i * ZMHX_SECTOR_SIZE, ZMHX_SECTOR_SIZE);
		ret = de_lute_buffer_zmhx2(sector + i, rec, ctx);
		if (ret)
			return ret;
	}
	return 0;
}

static int krt_transfer_write_zmhx2(struct krtcc_t *dev, sector_t sector, u32 nsects,
				    struct my_mempool_ptr *buffer, blk_opf_t flags, bool is_free)
{
	u64 first = zmhx_get_offset_in_sect(sector);
	u64 b = zmhx_get_buf_size_in_sect(nsects, sector);
	u32 head = zmhx_get_prev_data_size_by_sect(sector);
	u32 tail = zmhx_get_post_data_size_by_sect(nsects, sector);
	u8 *buf = buffer->ptr, *temp = buf + (b << SECTOR_SHIFT);
	int ret = 0;

	if (head) {
		ret = krtcc_buffer_rw(dev, first, temp, ZMHX_SECTOR_SIZE, REQ_OP_READ);
		if (ret) {
			krtcc_err_ratelimited(
				"i/o error in previous data read! sector=%ld; newoffset_sect=%lld",
				(long)sector, (long long)first);
			ret = -EIO;
			goto out;
		}
		memcpy(buf, temp, head);
	}
	if (tail) {
		u64 last = zmhx_get_offset_in_sect(sector + nsects);

		ret = krtcc_buffer_rw(dev, last, temp, ZMHX_SECTOR_SIZE, REQ_OP_READ);
		if (ret) {
			krtcc_err_ratelimited(
				"i/o error in subsequent data read! sector=%ld; newlast_sect=%lld",
				(long)sector, (long long)last);
			ret = -EIO;
			goto out;
		}
		memcpy(buf + (b << SECTOR_SHIFT) - tail, temp + ZMHX_SECTOR_SIZE - tail, tail);
	}
	ret = krtcc_buffer_rw(dev, first, buf, b << SECTOR_SHIFT, REQ_OP_WRITE | flags);
	if (ret) {
		krtcc_err_ratelimited(
			"i/o error in main transaction! sector=%ld; nsects=%ld; newoffset_sect=%lld; newsize_sect=%lld",
			(long)sector, (long)nsects, (long long)first, (long long)b);
		ret = -EIO;
	}
out:
	if (is_free)
		my_mempool_free(buffer);
	return ret;
}

void krtcc_token_transfer_object(struct t_transfer_object *to)
{
	to->pfn_krt_transfer_read = krt_transfer_read_zmhx2;
	to->pfn_krt_transfer_write = krt_transfer_write_zmhx2;
	to->pfn_krt_transfer_decrypt = krt_transfer_decrypt_zmhx2;
	to->pfn_krt_transfer_encrypt = krt_transfer_encrypt_zmhx2;
}

/* ----------------------------------------------------------- pass-through */

/*
 * Hands a command to the token's driver as the caller gave it: its own
 * open mode and its own argument, an address in its memory.
 */
static int krtcc_token_forward(struct krtcc_t *dev, fmode_t mode, unsigned int cmd,
			       unsigned long arg)
{
	const struct block_device_operations *fops;
	int ret;

	if (!dev->bdev_raw) {
		krtcc_err("dev->bdev_raw is NULL!");
		return -EFAULT;
	}
	fops = dev->bdev_raw->bd_disk->fops;
	if (!fops->ioctl) {
		krtcc_err_ratelimited("the backing device's driver has no ioctl");
		return -ENOTTY;
	}
	ret = fops->ioctl(dev->bdev_raw, mode, cmd, arg);
	if (ret < 0)
		krtcc_err_ratelimited("error while __blkdev_driver_ioctl(...) (%d)", ret);
	return ret;
}

/* An algorithm the device can take: a known one, and of the layout chosen at ADD. */
static int krtcc_token_check_alg(const struct krtcc_t *dev, int alg_id)
{
	if (alg_id < KRTCC_ALG_MIN || alg_id > KRTCC_ALG_MAX) {
		krtcc_err("ERROR: unsupported alg_id.");
		return -EINVAL;
	}
	if ((alg_id == calg_zmh2) != dev->is_zmh) {
		krtcc_err("alg_id %d would change the layout of krtcc%d", alg_id, dev->number);
		return -EINVAL;
	}
	return 0;
}

static void krtcc_token_take_keys(struct krtcc_t *dev, const struct krtcc_inbound_drv_context_t *in)
{
	dev->context.alg_id = in->alg_id;
	memcpy(dev->context.data_key, in->data_key, KRTCC_KEY_SIZE);
	if (in->alg_id == calg_zmh2)
		memcpy(dev->context.imit_key, in->imit_key, KRTCC_KEY_SIZE);
}

/*
 * Opens the device for I/O under the keys given.  The I/O threads are
 * stopped first, so no request is under way while the keys change, and
 * the contexts of earlier keys go.  A
 * refusal (no cipher, the backing device busy, a key that is not the
 * image's) leaves the device closed and without keys.
 */
static int krtcc_token_connect(struct krtcc_t *dev, const struct krtcc_inbound_drv_context_t *in)
{
	int ret;

	krtcc_token_take_keys(dev, in);
	krtcc_reenc_reap(dev);
	krtcc_stop(dev);
	krtcc_done_crypto_context_all(dev);
	/* the metadata are settled anew: a chunk fenced off earlier is among them */
	dev->fence_count = 0;
	ret = krtcc_init_crypto_context(dev);
	if (!ret)
		ret = krtcc_start(dev, KRTCC_BDEV_MODE, true);
	if (!ret && !dev->is_zmh)
		ret = krtcc_load_metadata(dev);
	if (!ret)
		ret = krtcc_run(dev);
	if (!ret)
		return 0;
	krtcc_err(
		"error while krtcc_start(dev, KRTCC_BDEV_MODE, false), trying to restart for IOCTL");
	krtcc_stop(dev);
	krtcc_done_crypto_context_all(dev);
	memzero_explicit(dev->context.imit_key, KRTCC_KEY_SIZE);
	memzero_explicit(dev->context.data_key, KRTCC_KEY_SIZE);
	if (krtcc_start(dev, KRTCC_PROBE_MODE, true))
		krtcc_err("error while restarting for IOCTL");
	return ret;
}

/*
 * Closes the device for I/O: its threads stop, and its keys go with their
 * contexts (key copies, key schedules, MAC keys), so that nothing of them
 * stays in memory until the next CONNECT or the removal.
 */
static int krtcc_token_disconnect(struct krtcc_t *dev)
{
	int ret;

	krtcc_reenc_reap(dev);
	krtcc_stop(dev);
	krtcc_done_crypto_context_all(dev);
	memzero_explicit(dev->context.imit_key, KRTCC_KEY_SIZE);
	memzero_explicit(dev->context.data_key, KRTCC_KEY_SIZE);
	ret = krtcc_start(dev, KRTCC_PROBE_MODE, true);
	if (ret)
		krtcc_err("error while krtcc_start(...)");
	return ret;
}

/* The four pass-through commands of a device over a token; the caller checked arg and rights. */
long krtcc_token_ioctl(struct krtcc_t *dev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	struct krtcc_inbound_drv_context_t *in = NULL;
	bool connect = cmd == SCSI_IOCTL_HIDDEN_CONNECT;
	long ret;

	if (mutex_lock_killable(&dev->mx_cmd))
		return -EINTR;
	if (READ_ONCE(dev->is_dying)) {
		ret = -ENXIO;
		goto unlock;
	}
	switch (cmd) {
	case SCSI_IOCTL_HIDDEN_GETSNU:
		krtcc_info_ratelimited("SCSI_IOCTL_HIDDEN_GETSNU");
		fallthrough;
	case SCSI_IOCTL_HIDDEN_GETSTS:
		krtcc_info_ratelimited("SCSI_IOCTL_HIDDEN_GETSTS");
		ret = krtcc_token_forward(dev, mode, cmd, arg);
		break;
	case SCSI_IOCTL_HIDDEN_CONNECT:
	case SCSI_IOCTL_HIDDEN_DISCONNECT:
		if (connect)
			krtcc_info("SCSI_IOCTL_HIDDEN_CONNECT");
		else
			krtcc_info("SCSI_IOCTL_HIDDEN_DISCONNECT");
		in = memdup_user((void __user *)arg, sizeof(*in));
		if (IS_ERR(in)) {
			krtcc_err("error while copy_from_user(...)");
			in = NULL;
			ret = -EFAULT;
			break;
		}
		ret = krtcc_token_check_alg(dev, in->alg_id);
		if (!ret)
			ret = krtcc_token_forward(dev, mode, cmd, arg);
		if (ret < 0)
			break;
		ret = connect ? krtcc_token_connect(dev, in) : krtcc_token_disconnect(dev);
		break;
	default:
		ret = -ENOTTY;
	}
unlock:
	mutex_unlock(&dev->mx_cmd);
	kfree_sensitive(in);
	return ret;
}
