// SPDX-License-Identifier: GPL-2.0
/*
 * The I/O pipeline.  krtcc_submit_bio only queues a bio; four threads per
 * device do the work in two stages per direction: begin-read reads the
 * ciphertext from the backing device and end-read decrypts it into the bio;
 * begin-write encrypts the bio's data and end-write writes it.  Each stage
 * hands bios on through a list; a bio is in its end list from the moment
 * its begin stage starts, so bios complete in order per direction, and a
 * begin thread takes no new bio while KRTCC_END_LIST_LIMIT wait in its end
 * list.  Data travel in pieces of whole sectors held in pool buffers, which
 * hold ciphertext only: the cipher reads a write's plaintext from the bio's
 * pages and writes a read's plaintext into them (a bio whose segments split
 * sectors is copied through the piece instead).  The begin-read thread
 * starts the reads of all of a bio's pieces before it waits, so a bio costs
 * one trip to the backing device; the end-write thread writes a bio's
 * pieces one after the other, so a failed piece leaves the pieces after it
 * unwritten.
 *
 * The threads run with implicit GFP_NOIO (memalloc_noio_save) so no
 * allocation on the I/O path recurses into this device, and they take every
 * buffer from pools that wait rather than fail.  A begin thread holds the
 * buffers of one bio at most, all taken before it uses a context, and the
 * end threads only give buffers back, so the pools' reserves (far above
 * what one bio needs) always let the pipeline make progress.
 */
#include <linux/highmem.h>
#include <linux/kthread.h>
#include <linux/mempool.h>
#include <linux/sched/mm.h>
#include <linux/slab.h>

#include "krtcc.h"

/* ------------------------------------------------------------------ pools */

#define KRTCC_POOL_RESERVE 32

static mempool_t *krtcc_pools[KRTCC_POOL_ORDERS];
static mempool_t *krtcc_io_pool;
static mempool_t *krtcc_item_pool;
static struct kmem_cache *krtcc_io_cache;
static struct kmem_cache *krtcc_item_cache;
static struct bio_set krtcc_bioset;
/* Pool buffers handed out and not yet returned; must be 0 at unload. */
static atomic_t krtcc_pool_out = ATOMIC_INIT(0);

/*
 * The pools hand out their reserve first: mempool_alloc tries the allocator
 * without direct reclaim before it looks at the reserve, and this allocator
 * refuses such a try.  A buffer then goes round between the pipeline and
 * the reserve instead of back to the page allocator, which on kernels that
 * zero every page they hand out (init_on_alloc) would clear up to 512 KiB
 * per piece only for us to overwrite it whole.  With the reserve empty,
 * mempool_alloc asks again with reclaim allowed, and that try is served.
 */
static void *krtcc_page_alloc(gfp_t gfp, void *pool_data)
{
	if (!(gfp & __GFP_DIRECT_RECLAIM))
		return NULL;
	return alloc_pages(gfp, (unsigned int)(unsigned long)pool_data);
}

static void krtcc_page_free(void *element, void *pool_data)
{
	__free_pages(element, (unsigned int)(unsigned long)pool_data);
}

int my_mempools_init(void)
{
	int order, ret = -ENOMEM;

	for (order = 0; order < KRTCC_POOL_ORDERS; order++) {
		krtcc_info("create memory pool for blocks of size 1<<%d bytes", order + PAGE_SHIFT);
		krtcc_pools[order] = mempool_create(KRTCC_POOL_RESERVE, krtcc_page_alloc,
						    krtcc_page_free, (void *)(unsigned long)order);
		if (!krtcc_pools[order]) {
			krtcc_err("mempool_create(...) for krtcc_buf_order_0x%x failed!", order);
			krtcc_err("error while my_mempool_init(%d)", order);
			goto fail;
		}
	}
	krtcc_io_cache = kmem_cache_create("krtcc_io", sizeof(struct krtcc_io), 0, 0, NULL);
	krtcc_item_cache = kmem_cache_create("krtcc_piece", sizeof(struct buffer_item), 0, 0, NULL);
	if (!krtcc_io_cache || !krtcc_item_cache)
		goto fail;
	krtcc_io_pool = mempool_create_slab_pool(KRTCC_POOL_RESERVE, krtcc_io_cache);
	krtcc_item_pool = mempool_create_slab_pool(KRTCC_POOL_RESERVE, krtcc_item_cache);
	if (!krtcc_io_pool || !krtcc_item_pool)
		goto fail;
	ret = bioset_init(&krtcc_bioset, BIO_POOL_SIZE, 0, BIOSET_NEED_BVECS);
	if (ret)
		goto fail;
	return 0;
fail:
	my_mempools_done();
	return ret;
}

void my_mempools_done(void)
{
	int order;

	bioset_exit(&krtcc_bioset);
	mempool_destroy(krtcc_item_pool);
	mempool_destroy(krtcc_io_pool);
	krtcc_item_pool = NULL;
	krtcc_io_pool = NULL;
	kmem_cache_destroy(krtcc_item_cache);
	kmem_cache_destroy(krtcc_io_cache);
	krtcc_item_cache = NULL;
	krtcc_io_cache = NULL;
	for (order = KRTCC_POOL_ORDERS - 1; order >= 0; order--) {
		if (!krtcc_pools[order])
			continue;
		krtcc_info("destroy memory pool for blocks of size 1<<%d bytes",
			   order + PAGE_SHIFT);
		mempool_destroy(krtcc_pools[order]);
		krtcc_pools[order] = NULL;
	}
	WARN(atomic_read(&krtcc_pool_out), "krtcc: %d pool buffers were never returned",
	     atomic_read(&krtcc_pool_out));
}

/* Takes a buffer of at least size bytes; waits for memory rather than fail. */
int my_mempool_alloc(struct my_mempool_ptr *p, size_t size)
{
	int order = krtcc_pool_order(size);

	p->ptr = NULL;
	p->page = NULL;
	if (order < 0) {
		krtcc_err("get_mempool_idx(%zu) failed (%d)", size, order);
		return -EFAULT;
	}
	p->page = mempool_alloc(krtcc_pools[order], GFP_NOIO);
	if (!p->page) {
		krtcc_err("can't allocate new buffer of size %zu bytes", size);
		return -ENOMEM;
	}
	atomic_inc(&krtcc_pool_out);
	p->order = order;
	p->ptr = page_address(p->page);
	return 0;
}

void my_mempool_free(struct my_mempool_ptr *p)
{
	if (!p->page)
		return;
	mempool_free(p->page, krtcc_pools[p->order]);
	atomic_dec(&krtcc_pool_out);
	p->page = NULL;
	p->ptr = NULL;
}

/* ------------------------------------------------ standard layout transfers */

/* A bio over len bytes of a pool buffer at a backing sector, not yet submitted. */
static struct bio *krtcc_buffer_bio(struct krtcc_t *dev, sector_t sector, u8 *buf, size_t len,
				    blk_opf_t opf)
{
	unsigned short nr = DIV_ROUND_UP(len, PAGE_SIZE);
	struct bio *bio;
	size_t off;

	if (!dev->bdev_raw) {
		krtcc_err("bdev is NULL!");
		return ERR_PTR(-EFAULT);
	}
	bio = bio_alloc_bioset(dev->bdev_raw, nr, opf, GFP_NOIO, &krtcc_bioset);
	if (!bio) {
		krtcc_err("bio_alloc failed!");
		return ERR_PTR(-ENOMEM);
	}
	bio->bi_iter.bi_sector = sector;
	for (off = 0; off < len; off += PAGE_SIZE) {
		unsigned int n = min_t(size_t, PAGE_SIZE, len - off);

		/* __bio_add_page keeps one page per vector; room was allocated */
		__bio_add_page(bio, virt_to_page(buf + off), n, offset_in_page(buf + off));
	}
	return bio;
}

/* One synchronous transfer of len bytes of a pool buffer at a backing sector. */
int krtcc_buffer_rw(struct krtcc_t *dev, sector_t sector, u8 *buf, size_t len, blk_opf_t opf)
{
	struct bio *bio = krtcc_buffer_bio(dev, sector, buf, len, opf);
	int ret;

	if (IS_ERR(bio))
		return PTR_ERR(bio);
	ret = submit_bio_wait(bio);
	bio_put(bio);
	return ret;
}

void krtcc_batch_init(struct krtcc_batch *b)
{
	atomic_set(&b->pending, 1); /* the starter's own count, dropped by the wait */
	init_completion(&b->done);
	b->status = BLK_STS_OK;
}

static void krtcc_batch_put(struct krtcc_batch *b)
{
	if (atomic_dec_and_test(&b->pending))
		complete(&b->done);
}

static void krtcc_batch_end_io(struct bio *bio)
{
	struct krtcc_batch *b = bio->bi_private;

	/* any one error fails the batch; which one does not matter */
	if (bio->bi_status)
		WRITE_ONCE(b->status, bio->bi_status);
	bio_put(bio);
	krtcc_batch_put(b);
}

/*
 * Waits until every transfer of the batch has ended: the first status that
 * was not OK, or OK.  The wait wakes up now and then, so that a slow backing
 * device does not look like a hung task.
 */
blk_status_t krtcc_batch_wait(struct krtcc_batch *b)
{
	krtcc_batch_put(b);
	while (!wait_for_completion_io_timeout(&b->done, 10 * HZ))
		;
	return READ_ONCE(b->status);
}

/* Starts a transfer of len bytes of a pool buffer at a backing sector in b. */
int krtcc_buffer_start(struct krtcc_t *dev, sector_t sector, u8 *buf, size_t len, blk_opf_t opf,
		       struct krtcc_batch *b)
{
	struct bio *bio = krtcc_buffer_bio(dev, sector, buf, len, opf);

	if (IS_ERR(bio))
		return PTR_ERR(bio);
	bio->bi_private = b;
	bio->bi_end_io = krtcc_batch_end_io;
	atomic_inc(&b->pending);
	submit_bio(bio);
	return 0;
}

/* Starts reading nsects sectors into a new pool buffer; the data are there after the batch. */
static int krt_transfer_read(struct my_mempool_ptr *dst, struct krtcc_t *dev, sector_t sector,
			     u32 nsects, struct krtcc_batch *batch)
{
	size_t len = (size_t)nsects << SECTOR_SHIFT;
	int ret = my_mempool_alloc(dst, len);

	if (ret)
		return ret;
	ret = krtcc_buffer_start(dev, sector, dst->ptr, len, REQ_OP_READ, batch);
	if (ret)
		my_mempool_free(dst);
	return ret;
}

static int krt_transfer_write(struct krtcc_t *dev, sector_t sector, u32 nsects,
			      struct my_mempool_ptr *buffer, blk_opf_t flags, bool is_free)
{
	int ret = krtcc_buffer_rw(dev, sector, buffer->ptr, (size_t)nsects << SECTOR_SHIFT,
				  REQ_OP_WRITE | flags);

	if (ret) {
		krtcc_err_ratelimited(
			"i/o error in main transaction! sector=%llu; nsects=%u; err=%d",
			(unsigned long long)sector, nsects, ret);
		ret = -EIO;
	}
	if (is_free)
		my_mempool_free(buffer);
	return ret;
}

static int krt_transfer_decrypt(struct krtcc_t *dev, sector_t sector, u32 nsects, u8 *buf,
				struct bio *bio, struct bvec_iter *iter, struct cryptoapi_ctx *ctx)
{
	if (bio)
		return krtcc_crypt_bio((unsigned long)sector, buf, nsects, bio, iter, ctx, false);
	return e_vaporate_buffer((unsigned long)sector, buf, nsects, ctx);
}

static int krt_transfer_encrypt(struct krtcc_t *dev, sector_t sector, u32 nsects, u8 *buf,
				struct bio *bio, struct bvec_iter *iter, struct cryptoapi_ctx *ctx)
{
	if (bio)
		return krtcc_crypt_bio((unsigned long)sector, buf, nsects, bio, iter, ctx, true);
	return de_lute_buffer((unsigned long)sector, buf, nsects, ctx);
}

/* The transfer functions of the device's layout. */
void init_transfer_object(struct krtcc_t *dev)
{
	if (dev->is_zmh) {
		krtcc_token_transfer_object(&dev->to);
		return;
	}
	dev->to.pfn_krt_transfer_read = krt_transfer_read;
	dev->to.pfn_krt_transfer_write = krt_transfer_write;
	dev->to.pfn_krt_transfer_decrypt = krt_transfer_decrypt;
	dev->to.pfn_krt_transfer_encrypt = krt_transfer_encrypt;
}

/* -------------------------------------------------------------- queueing */

static void krtcc_complete(struct krtcc_t *dev, struct bio *bio, blk_status_t status)
{
	bio->bi_status = status;
	bio_endio(bio);
	if (atomic_dec_and_test(&dev->inflight))
		wake_up(&dev->idle_event);
}

void krtcc_submit_bio(struct bio *bio)
{
	struct krtcc_t *dev = bio->bi_bdev->bd_disk->private_data;
	struct bio_list_quartet *q = &dev->quartet;
	unsigned long flags;
	bool is_read;

	bio = bio_split_to_limits(bio);
	if (!bio)
		return;
	switch (bio_op(bio)) {
	case REQ_OP_READ:
		is_read = true;
		break;
	case REQ_OP_WRITE:
		is_read = false;
		break;
	default:
		/* discard, write-zeroes and the like: not written as data */
		bio->bi_status = BLK_STS_NOTSUPP;
		bio_endio(bio);
		return;
	}

	spin_lock_irqsave(&q->lock_beg, flags);
	if (!dev->is_active || dev->is_dying) {
		spin_unlock_irqrestore(&q->lock_beg, flags);
		krtcc_err_ratelimited("%s, aborting", dev->is_bdev_raw_ok ?
							      "Device not active yet" :
							      "Request before bdev_raw is ready");
		bio_io_error(bio);
		return;
	}
	atomic_inc(&dev->inflight);
	if (is_read) {
		bio_list_add(&q->bio_list_beg_r, bio);
		wake_up(&q->beg_r_event);
	} else {
		bio_list_add(&q->bio_list_beg_w, bio);
		wake_up(&q->beg_w_event);
	}
	spin_unlock_irqrestore(&q->lock_beg, flags);
}

void krtcc_init_blq(struct krtcc_t *dev)
{
	struct bio_list_quartet *q = &dev->quartet;

	spin_lock_init(&q->lock_beg);
	spin_lock_init(&q->lock_end);
	init_waitqueue_head(&q->beg_r_event);
	init_waitqueue_head(&q->beg_w_event);
	init_waitqueue_head(&q->end_r_event);
	init_waitqueue_head(&q->end_w_event);
	bio_list_init(&q->bio_list_beg_r);
	bio_list_init(&q->bio_list_beg_w);
	INIT_LIST_HEAD(&q->list_end_r);
	INIT_LIST_HEAD(&q->list_end_w);
	q->n_end_r = 0;
	q->n_end_w = 0;
	q->is_bl_end_r_full = false;
	q->is_bl_end_w_full = false;
}

/* A direction's lists and counters. */
struct krtcc_dir {
	struct bio_list *beg;
	struct list_head *end;
	unsigned int *n_end;
	bool *full;
	wait_queue_head_t *beg_event, *end_event;
};

static void krtcc_dir(struct krtcc_t *dev, bool is_read, struct krtcc_dir *d)
{
	struct bio_list_quartet *q = &dev->quartet;

	d->beg = is_read ? &q->bio_list_beg_r : &q->bio_list_beg_w;
	d->end = is_read ? &q->list_end_r : &q->list_end_w;
	d->n_end = is_read ? &q->n_end_r : &q->n_end_w;
	d->full = is_read ? &q->is_bl_end_r_full : &q->is_bl_end_w_full;
	d->beg_event = is_read ? &q->beg_r_event : &q->beg_w_event;
	d->end_event = is_read ? &q->end_r_event : &q->end_w_event;
}

/* A begin thread's condition: the next bio, unless its end list is full. */
static struct bio *wcond_beg(struct krtcc_t *dev, const struct krtcc_dir *d)
{
	struct bio_list_quartet *q = &dev->quartet;
	struct bio *bio = NULL;
	unsigned long flags;

	spin_lock_irqsave(&q->lock_beg, flags);
	if (!bio_list_empty(d->beg)) {
		spin_lock(&q->lock_end);
		if (*d->n_end < KRTCC_END_LIST_LIMIT) {
			bio = bio_list_pop(d->beg);
		} else {
			*d->full = true;
			wake_up(d->end_event);
		}
		spin_unlock(&q->lock_end);
	}
	spin_unlock_irqrestore(&q->lock_beg, flags);
	return bio;
}

/* Starts a bio's begin stage: it joins the end list at once, to keep order. */
static struct krtcc_io *krtcc_io_start(struct krtcc_t *dev, const struct krtcc_dir *d,
				       struct bio *bio)
{
	struct krtcc_io *io = mempool_alloc(krtcc_io_pool, GFP_NOIO);

	io->bio = bio;
	io->status = BLK_STS_OK;
	io->keyed = KRTCC_KEYED_NONE;
	io->plain = false;
	init_completion(&io->is_ready);
	INIT_LIST_HEAD(&io->pieces);
	spin_lock_irq(&dev->quartet.lock_end);
	list_add_tail(&io->node, d->end);
	(*d->n_end)++;
	spin_unlock_irq(&dev->quartet.lock_end);
	return io;
}

static void krtcc_io_ready(const struct krtcc_dir *d, struct krtcc_io *io, blk_status_t status)
{
	io->status = status;
	complete(&io->is_ready);
	wake_up(d->end_event);
}

/*
 * An end thread's condition: the first bio of its end list, taken off the
 * list, once its begin stage is done.  The end thread sleeps in its own
 * wait queue meanwhile (krtcc_io_ready wakes it), not in an uninterruptible
 * wait that a slow backing device would turn into hung-task reports.
 */
static struct krtcc_io *wcond_end(struct krtcc_t *dev, const struct krtcc_dir *d)
{
	struct bio_list_quartet *q = &dev->quartet;
	struct krtcc_io *io;

	spin_lock_irq(&q->lock_end);
	io = list_first_entry_or_null(d->end, struct krtcc_io, node);
	if (io && completion_done(&io->is_ready)) {
		list_del(&io->node);
		(*d->n_end)--;
		if (*d->full) {
			*d->full = false;
			wake_up(d->beg_event);
		}
	} else {
		io = NULL;
	}
	spin_unlock_irq(&q->lock_end);
	return io;
}

static struct buffer_item *krtcc_new_piece(struct krtcc_io *io, u32 nr_sectors)
{
	struct buffer_item *item = mempool_alloc(krtcc_item_pool, GFP_NOIO);

	memset(item, 0, sizeof(*item));
	item->nr_sectors = nr_sectors;
	list_add_tail(&item->list, &io->pieces);
	return item;
}

static void krtcc_free_pieces(struct krtcc_io *io)
{
	struct buffer_item *item, *tmp;

	list_for_each_entry_safe(item, tmp, &io->pieces, list) {
		list_del(&item->list);
		if (io->plain && item->data.ptr)
			memzero_explicit(item->data.ptr, PAGE_SIZE << item->data.order);
		my_mempool_free(&item->data);
		mempool_free(item, krtcc_item_pool);
	}
}

static void krtcc_io_finish(struct krtcc_t *dev, struct krtcc_io *io, blk_status_t status)
{
	struct bio *bio = io->bio;

	krtcc_keyed_put(dev, &io->keyed);
	krtcc_free_pieces(io);
	mempool_free(io, krtcc_io_pool);
	krtcc_complete(dev, bio, status);
}

/*
 * What the transfer functions take for a device sector: the backing sector
 * in the standard layout, the record number in the token layout.
 */
static sector_t krtcc_backing_sector(const struct krtcc_t *dev, sector_t sector)
{
	return dev->is_zmh ? sector : sector + KRTCC_RESERVED_SECTORS;
}

/* The pool buffer of a piece to be written. */
static size_t krtcc_write_bytes(const struct krtcc_t *dev, sector_t sector, u32 nsects)
{
	return dev->is_zmh ? krtcc_token_piece_bytes(sector, nsects) :
			     (size_t)nsects << SECTOR_SHIFT;
}

/*
 * Runs the cipher over a piece, part by part: a piece that straddles the
 * re-encryption position uses a different key on each side of it.  With a
 * bio the plaintext side is the bio's data at *iter, else the piece itself.
 */
static int krtcc_crypt_piece(struct krtcc_t *dev, sector_t sector, struct buffer_item *item,
			     const struct krtcc_reenc_shared_state *rss, struct bio *bio,
			     struct bvec_iter *iter, bool is_encrypt)
{
	u32 done = 0;
	int ret = 0;

	down_read(&dev->ctx_lock);
	while (done < item->nr_sectors) {
		sector_t s = sector + done;
		u32 run = krtcc_ctx_run(rss, s, item->nr_sectors - done);
		struct crypt_ctx *c = dev->ctx[krtcc_ctx_entry(rss, s)];
		u8 *buf = item->data.ptr + ((size_t)done << SECTOR_SHIFT);

		if (!c) {
			ret = -EIO;
			break;
		}
		ret = is_encrypt ?
			      dev->to.pfn_krt_transfer_encrypt(dev, krtcc_backing_sector(dev, s),
							       run, buf, bio, iter, &c->encrypt) :
			      dev->to.pfn_krt_transfer_decrypt(dev, krtcc_backing_sector(dev, s),
							       run, buf, bio, iter, &c->decrypt);
		if (ret)
			break;
		done += run;
	}
	up_read(&dev->ctx_lock);
	return ret;
}

/*
 * Walks the bio's data and a piece list side by side with the cutter, so
 * pieces end on sector boundaries whatever the segment lengths; copies into
 * the pieces (to_pieces) or out of them.
 */
static void krtcc_copy_bio(struct bio *bio, struct krtcc_io *io, bool to_pieces)
{
	struct buffer_item *item = list_first_entry(&io->pieces, struct buffer_item, list);
	struct krtcc_cutter cut;
	struct bvec_iter iter;
	struct bio_vec bv;
	u32 pos = 0;

	krtcc_cutter_init(&cut, KRTCC_PIECE_LIMIT);
	bio_for_each_segment(bv, bio, iter) {
		u32 off = 0;

		while (off < bv.bv_len) {
			bool closes;
			u32 n = krtcc_cut_step(&cut, bv.bv_len - off, &closes);

			if (to_pieces)
				memcpy_from_page(item->data.ptr + pos, bv.bv_page,
						 bv.bv_offset + off, n);
			else
				memcpy_to_page(bv.bv_page, bv.bv_offset + off, item->data.ptr + pos,
					       n);
			off += n;
			pos += n;
			if (closes && !list_is_last(&item->list, &io->pieces)) {
				item = list_next_entry(item, list);
				pos = 0;
			}
		}
	}
}

/*
 * Every segment of the bio holds whole sectors, as direct and buffered I/O
 * give them: the cipher then reads or writes the bio's pages itself, and
 * the bounce copy through the piece is left for any other bio.
 */
static bool krtcc_bio_whole_sectors(struct bio *bio)
{
	struct bvec_iter iter;
	struct bio_vec bv;

	bio_for_each_segment(bv, bio, iter) {
		if ((bv.bv_offset | bv.bv_len) & (KRTCC_SECTOR_SIZE - 1))
			return false;
	}
	return true;
}

/* The piece sizes of a bio of nsect sectors, as the cutter cuts it. */
static u32 krtcc_piece_sectors(u32 nsect_left)
{
	return min_t(u32, nsect_left, KRTCC_PIECE_LIMIT >> SECTOR_SHIFT);
}

/* ------------------------------------------------------------------ reads */

/*
 * Starts the read of every piece before it waits for any, so the backing
 * device sees the whole bio at once.  The keys are chosen before the read
 * and hold for what it returned unless the re-encryption state moved
 * meanwhile: then the bio is read again, in the end with mx_reenc held
 * across its read so a busy thread cannot starve it.
 */
static blk_status_t do_simple_request_begin_read(struct krtcc_t *dev, struct krtcc_io *io)
{
	struct bio *bio = io->bio;
	struct krtcc_reenc_shared_state rss;
	struct krtcc_batch batch;
	struct buffer_item *item;
	blk_status_t st;
	int attempt, seq = 0;

	if (bio->bi_iter.bi_size & (KRTCC_SECTOR_SIZE - 1))
		return BLK_STS_IOERR;
	for (attempt = 0;; attempt++) {
		bool locked = attempt >= KRTCC_READ_TRIES;
		sector_t sector = bio->bi_iter.bi_sector;
		u32 left = bio_sectors(bio);
		int ret = 0;

		if (locked) {
			mutex_lock(&dev->mx_reenc);
			rss = dev->reenc_shared_state;
			atomic_inc(&dev->r_inflight);
		} else {
			seq = krtcc_read_key(dev, &rss);
		}
		io->keyed = KRTCC_KEYED_READ;
		if (krtcc_fenced(dev, sector, left)) {
			/* confirmed like the keys: the chunk may have been settled meanwhile */
			bool still = locked || krtcc_read_key_still(dev, seq);

			if (locked)
				mutex_unlock(&dev->mx_reenc);
			if (still)
				return BLK_STS_IOERR;
			krtcc_keyed_put(dev, &io->keyed);
			continue;
		}
		krtcc_batch_init(&batch);
		while (left && !ret) {
			item = krtcc_new_piece(io, krtcc_piece_sectors(left));
			ret = dev->to.pfn_krt_transfer_read(&item->data, dev,
							    krtcc_backing_sector(dev, sector),
							    item->nr_sectors, &batch);
			sector += item->nr_sectors;
			left -= item->nr_sectors;
		}
		/* also after a failed start: the pieces already started are read into */
		st = krtcc_batch_wait(&batch);
		if (locked)
			mutex_unlock(&dev->mx_reenc);
		if (ret)
			st = errno_to_blk_status(ret);
		if (st != BLK_STS_OK) {
			krtcc_err_ratelimited("i/o error in main transaction! sector=%llu; err=%d",
					      (unsigned long long)bio->bi_iter.bi_sector,
					      blk_status_to_errno(st));
			krtcc_err_ratelimited("do_simple_request_begin_read(...) failed (ret=%d)!",
					      blk_status_to_errno(st));
			return st;
		}
		if (locked || krtcc_read_key_still(dev, seq))
			break;
		krtcc_free_pieces(io);
		krtcc_keyed_put(dev, &io->keyed);
	}
	list_for_each_entry(item, &io->pieces, list)
		item->rss = rss;
	return BLK_STS_OK;
}

static blk_status_t do_simple_request_end_read(struct krtcc_t *dev, struct krtcc_io *io)
{
	struct bio *bio = io->bio;
	sector_t sector = bio->bi_iter.bi_sector;
	struct bvec_iter iter = bio->bi_iter;
	bool direct = krtcc_bio_whole_sectors(bio);
	struct buffer_item *item;
	int ret;

	if (list_empty(&io->pieces))
		return BLK_STS_OK;
	/* decrypted in place (a record is opened where it lies): wiped afterwards */
	io->plain = !direct || dev->is_zmh;
	/* straight into the bio, or in place and copied: no second pool buffer */
	list_for_each_entry(item, &io->pieces, list) {
		ret = krtcc_crypt_piece(dev, sector, item, &item->rss, direct ? bio : NULL, &iter,
					false);
		if (ret)
			return errno_to_blk_status(ret);
		sector += item->nr_sectors;
	}
	if (!direct)
		krtcc_copy_bio(bio, io, false);
	return BLK_STS_OK;
}

/* ----------------------------------------------------------------- writes */

static blk_status_t do_simple_request_begin_write(struct krtcc_t *dev, struct krtcc_io *io)
{
	struct bio *bio = io->bio;
	sector_t sector = bio->bi_iter.bi_sector;
	struct krtcc_reenc_shared_state rss;
	struct bvec_iter iter = bio->bi_iter;
	u32 left = bio_sectors(bio);
	struct buffer_item *item;
	bool direct;
	int ret;

	if (!bio_has_data(bio))
		return BLK_STS_OK; /* a flush alone */
	if (bio->bi_iter.bi_size & (KRTCC_SECTOR_SIZE - 1))
		return BLK_STS_IOERR;
	/* every buffer first, so none is awaited while a context is held */
	while (left) {
		sector_t s = sector + (bio_sectors(bio) - left);

		item = krtcc_new_piece(io, krtcc_piece_sectors(left));
		ret = my_mempool_alloc(
			&item->data,
			krtcc_write_bytes(dev, krtcc_backing_sector(dev, s), item->nr_sectors));
		if (ret)
			return errno_to_blk_status(ret);
		left -= item->nr_sectors;
	}
	/* the cipher reads the bio's pages itself where it can */
	direct = krtcc_bio_whole_sectors(bio);
	/* in clear in the pieces until it is encrypted there (a failure stops that) */
	io->plain = !direct || dev->is_zmh;
	if (!direct)
		krtcc_copy_bio(bio, io, true);

	/* a chunk being re-encrypted is finished before we pick keys */
	ret = krtcc_write_key(dev, &rss, sector, bio_sectors(bio));
	if (ret)
		return errno_to_blk_status(ret);
	io->keyed = KRTCC_KEYED_WRITE;
	list_for_each_entry(item, &io->pieces, list) {
		item->rss = rss;
		ret = krtcc_crypt_piece(dev, sector, item, &rss, direct ? bio : NULL, &iter, true);
		if (ret) {
			krtcc_err_ratelimited("do_simple_request_begin_write(...) failed (ret=%d)!",
					      ret);
			return errno_to_blk_status(ret);
		}
		sector += item->nr_sectors;
	}
	return BLK_STS_OK;
}

static int krtcc_flush_backing(struct krtcc_t *dev)
{
	struct bio *bio = bio_alloc_bioset(dev->bdev_raw, 0, REQ_OP_WRITE | REQ_PREFLUSH, GFP_NOIO,
					   &krtcc_bioset);
	int ret = submit_bio_wait(bio);

	bio_put(bio);
	return ret;
}

/*
 * Writes the pieces in order.  The upper layer's flush and FUA travel with
 * them: a pre-flush goes ahead of the first piece, FUA with every piece.
 */
static blk_status_t do_simple_request_end_write(struct krtcc_t *dev, struct krtcc_io *io)
{
	struct bio *bio = io->bio;
	sector_t sector = bio->bi_iter.bi_sector;
	blk_opf_t fua = bio->bi_opf & REQ_FUA;
	blk_opf_t preflush = bio->bi_opf & REQ_PREFLUSH;
	struct buffer_item *item;
	int ret;

	if (!dev->is_bdev_raw_ok)
		return BLK_STS_IOERR;
	if (list_empty(&io->pieces))
		return preflush ? errno_to_blk_status(krtcc_flush_backing(dev)) : BLK_STS_OK;
	list_for_each_entry(item, &io->pieces, list) {
		ret = dev->to.pfn_krt_transfer_write(dev, krtcc_backing_sector(dev, sector),
						     item->nr_sectors, &item->data, fua | preflush,
						     true);
		if (ret) {
			krtcc_err_ratelimited(
				"error while dev->to.pfn_krt_transfer_write(...) (%d)", ret);
			return errno_to_blk_status(ret);
		}
		preflush = 0;
		sector += item->nr_sectors;
	}
	return BLK_STS_OK;
}

/* ---------------------------------------------------------------- threads */

static int krtcc_threadfn_beg(struct krtcc_t *dev, bool is_read)
{
	unsigned int noio = memalloc_noio_save();
	struct krtcc_dir d;
	struct bio *bio;

	krtcc_dir(dev, is_read, &d);
	for (;;) {
		bio = NULL;
		wait_event_interruptible(*d.beg_event,
					 kthread_should_stop() || (bio = wcond_beg(dev, &d)));
		if (bio) {
			struct krtcc_io *io = krtcc_io_start(dev, &d, bio);

			krtcc_io_ready(&d, io,
				       is_read ? do_simple_request_begin_read(dev, io) :
						 do_simple_request_begin_write(dev, io));
		} else if (kthread_should_stop()) {
			break;
		}
		cond_resched();
	}
	memalloc_noio_restore(noio);
	return 0;
}

static bool krtcc_end_list_empty(struct krtcc_t *dev, const struct krtcc_dir *d)
{
	bool empty;

	spin_lock_irq(&dev->quartet.lock_end);
	empty = list_empty(d->end);
	spin_unlock_irq(&dev->quartet.lock_end);
	return empty;
}

/*
 * An end thread stops only with an empty end list: the begin threads are
 * stopped first, so whatever is still listed is ready and is finished.
 */
static int krtcc_threadfn_end(struct krtcc_t *dev, bool is_read)
{
	unsigned int noio = memalloc_noio_save();
	struct krtcc_dir d;
	struct krtcc_io *io;

	krtcc_dir(dev, is_read, &d);
	for (;;) {
		io = NULL;
		/* a bio first: a stopping end thread still finishes its list */
		wait_event_interruptible(*d.end_event,
					 (io = wcond_end(dev, &d)) || kthread_should_stop());
		if (io) {
			blk_status_t st = io->status;

			if (st == BLK_STS_OK)
				st = is_read ? do_simple_request_end_read(dev, io) :
					       do_simple_request_end_write(dev, io);
			krtcc_io_finish(dev, io, st);
		} else if (kthread_should_stop() && krtcc_end_list_empty(dev, &d)) {
			break;
		}
		cond_resched();
	}
	memalloc_noio_restore(noio);
	return 0;
}

static int krtcc_threadfn_beg_r(void *data)
{
	return krtcc_threadfn_beg(data, true);
}
static int krtcc_threadfn_beg_w(void *data)
{
	return krtcc_threadfn_beg(data, false);
}
static int krtcc_threadfn_end_r(void *data)
{
	return krtcc_threadfn_end(data, true);
}
static int krtcc_threadfn_end_w(void *data)
{
	return krtcc_threadfn_end(data, false);
}

struct krtcc_thread_desc {
	int (*fn)(void *data);
	const char *name;
	size_t slot;
};

/* Creation order; they are stopped begin threads first. */
static const struct krtcc_thread_desc krtcc_threads[] = {
	{ krtcc_threadfn_end_r, "krtcc%d_end_r", offsetof(struct bio_list_quartet, thread_end_r) },
	{ krtcc_threadfn_beg_r, "krtcc%d_beg_r", offsetof(struct bio_list_quartet, thread_beg_r) },
	{ krtcc_threadfn_end_w, "krtcc%d_end_w", offsetof(struct bio_list_quartet, thread_end_w) },
	{ krtcc_threadfn_beg_w, "krtcc%d_beg_w", offsetof(struct bio_list_quartet, thread_beg_w) },
};

static struct task_struct **krtcc_thread_slot(struct krtcc_t *dev, size_t i)
{
	return (struct task_struct **)((u8 *)&dev->quartet + krtcc_threads[i].slot);
}

int krtcc_setup_threads(struct krtcc_t *dev)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(krtcc_threads); i++) {
		struct task_struct *t = kthread_create(krtcc_threads[i].fn, dev,
						       krtcc_threads[i].name, dev->number);

		if (IS_ERR(t)) {
			int ret = PTR_ERR(t);

			krtcc_err("error kthread_create <%d>", ret);
			krtcc_done_threads(dev);
			return ret;
		}
		*krtcc_thread_slot(dev, i) = t;
		krtcc_info("%s created", t->comm);
	}
	for (i = 0; i < ARRAY_SIZE(krtcc_threads); i++)
		wake_up_process(*krtcc_thread_slot(dev, i));
	return 0;
}

/* Completes, with an error, bios that never reached a begin stage. */
static void krtcc_fail_queued(struct krtcc_t *dev)
{
	struct bio_list_quartet *q = &dev->quartet;
	struct bio_list rest = BIO_EMPTY_LIST;
	unsigned long flags;
	struct bio *bio;

	spin_lock_irqsave(&q->lock_beg, flags);
	bio_list_merge(&rest, &q->bio_list_beg_r);
	bio_list_merge(&rest, &q->bio_list_beg_w);
	bio_list_init(&q->bio_list_beg_r);
	bio_list_init(&q->bio_list_beg_w);
	spin_unlock_irqrestore(&q->lock_beg, flags);
	while ((bio = bio_list_pop(&rest)))
		krtcc_complete(dev, bio, BLK_STS_IOERR);
}

void krtcc_done_threads(struct krtcc_t *dev)
{
	static const size_t order[] = { 1, 3, 0, 2 }; /* begin threads first */
	size_t i;

	for (i = 0; i < ARRAY_SIZE(order); i++) {
		struct task_struct **t = krtcc_thread_slot(dev, order[i]);
		char name[TASK_COMM_LEN];

		if (!*t) {
			krtcc_info("thread %zu of krtcc%d not runned", order[i], dev->number);
			continue;
		}
		get_task_comm(name, *t);
		kthread_stop(*t);
		*t = NULL;
		krtcc_info("%s stopped", name);
	}
	krtcc_fail_queued(dev);
}
