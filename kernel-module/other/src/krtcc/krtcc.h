/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The krtcc device record and what the driver's files share.  A device sits
 * over a backing block device whose first KRTCC_RESERVED_SECTORS sectors
 * hold the metadata (krtcc_layout.h); device sector s is backing sector
 * s + 10, encrypted on its own under a key derived for that backing sector.
 */
#ifndef KRTCC_H
#define KRTCC_H

#include <linux/blkdev.h>
#include <linux/bio.h>
#include <linux/completion.h>
#include <linux/crypto.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/workqueue.h>
#include <crypto/hash.h>
#include <crypto/skcipher.h>

#include "krtcc/krtcc_ioctl.h"
#include "krtcc_layout.h"
#include "krtcc_cutter.h"
#include "krtcc_zmhx.h"

#define krtcc_log(level, fmt, ...)                                                        \
	printk(level "%s [task=%pK] %s: " fmt "\n", KRTCC_MODULE_NAME, current, __func__, \
	       ##__VA_ARGS__)
#define krtcc_info(fmt, ...) krtcc_log(KERN_INFO, fmt, ##__VA_ARGS__)
#define krtcc_warn(fmt, ...) krtcc_log(KERN_WARNING, fmt, ##__VA_ARGS__)
#define krtcc_err(fmt, ...)  krtcc_log(KERN_ERR, fmt, ##__VA_ARGS__)
#define krtcc_info_ratelimited(fmt, ...)                                                        \
	printk_ratelimited(KERN_INFO "%s [task=%pK] %s: " fmt "\n", KRTCC_MODULE_NAME, current, \
			   __func__, ##__VA_ARGS__)
#define krtcc_err_ratelimited(fmt, ...)                                                        \
	printk_ratelimited(KERN_ERR "%s [task=%pK] %s: " fmt "\n", KRTCC_MODULE_NAME, current, \
			   __func__, ##__VA_ARGS__)

/* Open mode of a backing device in normal operation. */
#define KRTCC_BDEV_MODE	     (FMODE_READ | FMODE_WRITE | FMODE_EXCL)
#define KRTCC_PROBE_MODE     (FMODE_READ | FMODE_NDELAY)
#define KRTCC_END_LIST_LIMIT 32
/* Reads that met a re-encryption step; then one holds mx_reenc across its I/O. */
#define KRTCC_READ_TRIES     2

/* The per-sector hook of an algorithm: prepares tfm (key or IV) for a sector. */
typedef void (*TCAPI_DoCBCFunc)(u8 *iv, unsigned long sector, u8 *key, struct crypto_skcipher *tfm);

/* One CBC transform with its request, the key it was built with and its hook. */
struct cryptoapi_ctx {
	struct crypto_skcipher *tfm;
	struct skcipher_request *req;
	struct crypto_wait wait;
	u8 key[KRTCC_KEY_SIZE];
	TCAPI_DoCBCFunc pfn;
	unsigned int ivsize;
	/*
	 * Token layout only: the context's own "krt_mac", so the two threads
	 * that use a key's two contexts never key one transform at once.
	 */
	struct crypto_shash *mac;
	u8 imit_key[KRTCC_KEY_SIZE];
};

/* The contexts of one key: encrypt for the begin-write thread, decrypt for end-read. */
struct crypt_ctx {
	struct cryptoapi_ctx encrypt;
	struct cryptoapi_ctx decrypt;
};

/* A device's algorithm and keys. */
struct krtcc_drv_context_t {
	int alg_id;
	u8 imit_key[KRTCC_KEY_SIZE];
	u8 data_key[KRTCC_KEY_SIZE];
};

/* A pool buffer and the pool it came from. */
struct my_mempool_ptr {
	u8 *ptr;
	struct page *page;
	int order;
};

/* One piece of a bio: whole sectors, at most KRTCC_PIECE_LIMIT bytes. */
struct buffer_item {
	struct list_head list;
	struct my_mempool_ptr data; /* ciphertext as read or to be written */
	u32 nr_sectors;
	struct krtcc_reenc_shared_state rss;
};

/* What a bio counts in while it holds a key choice (krtcc_keyed_put). */
enum krtcc_keyed { KRTCC_KEYED_NONE = 0, KRTCC_KEYED_READ, KRTCC_KEYED_WRITE };

/* A bio while the pipeline holds it, from its begin stage to its completion. */
struct krtcc_io {
	struct list_head node;
	struct bio *bio;
	struct completion is_ready; /* the begin stage is done */
	blk_status_t status;
	enum krtcc_keyed keyed;
	bool plain; /* the pieces may hold data in clear: wiped before they go back */
	struct list_head pieces;
};

/* The I/O lists, their locks and the four worker threads of a device. */
struct bio_list_quartet {
	spinlock_t lock_beg;
	spinlock_t lock_end;
	wait_queue_head_t beg_r_event, beg_w_event, end_r_event, end_w_event;
	struct bio_list bio_list_beg_r, bio_list_beg_w;
	struct list_head list_end_r, list_end_w;
	unsigned int n_end_r, n_end_w;
	bool is_bl_end_r_full, is_bl_end_w_full;
	struct task_struct *thread_end_r, *thread_beg_r, *thread_end_w, *thread_beg_w;
};

/* Transfers in flight together, waited for at once (krtcc_batch_wait). */
struct krtcc_batch {
	atomic_t pending;
	struct completion done;
	blk_status_t status;
};

/*
 * Transfer functions of a device's layout; sectors are backing sectors.  A
 * read only starts in its batch: its data are in dst once the batch has
 * been waited for.  A read that cannot start holds nothing; one that fails
 * later leaves its buffer in dst for the caller to return.
 */
struct krtcc_t;
struct t_transfer_object {
	int (*pfn_krt_transfer_read)(struct my_mempool_ptr *dst, struct krtcc_t *dev,
				     sector_t sector, u32 nsects, struct krtcc_batch *batch);
	int (*pfn_krt_transfer_write)(struct krtcc_t *dev, sector_t sector, u32 nsects,
				      struct my_mempool_ptr *buffer, blk_opf_t flags, bool is_free);
	/* buf holds the ciphertext; the plaintext is the bio's data at *iter
	 * (advanced past the sectors), or buf itself when bio is NULL */
	int (*pfn_krt_transfer_decrypt)(struct krtcc_t *dev, sector_t sector, u32 nsects, u8 *buf,
					struct bio *bio, struct bvec_iter *iter,
					struct cryptoapi_ctx *ctx);
	int (*pfn_krt_transfer_encrypt)(struct krtcc_t *dev, sector_t sector, u32 nsects, u8 *buf,
					struct bio *bio, struct bvec_iter *iter,
					struct cryptoapi_ctx *ctx);
};

struct krtcc_t {
	sector_t capacity;
	struct gendisk *gd;
	bool is_active;	   /* worker threads run, bios are accepted */
	bool is_dying;	   /* removed: new bios and ioctls fail */
	bool is_published; /* add_disk succeeded; free_disk frees the record */
	bool is_bdev_raw_ok;
	struct block_device *bdev_raw;
	fmode_t mode;
	/*
	 * The block layer records the device as the holder of its backing
	 * device (krtcc_link_holder): from the end of the ADD, its disk
	 * added, until the removal, which takes the record away before the
	 * disk is deleted.
	 */
	bool is_holder_linked;
	struct krtcc_drv_context_t context;
	const char *s_cryptoapi_hash_alg;
	/*
	 * ctx[0] holds the current key, ctx[1] the previous one while a key
	 * change is rolled over the image.  ctx_lock is held shared by the
	 * I/O threads while they use a context and exclusively to change them.
	 */
	struct crypt_ctx *ctx[2];
	struct rw_semaphore ctx_lock;
	int number;
	char path[KRTCC_PATH_SIZE];
	bool is_krt_driver;
	bool is_zmh; /* the token layout (algorithm 0), fixed at ADD */
	struct bio_list_quartet quartet;
	/*
	 * The re-encryption state the I/O follows, changed only under
	 * mx_reenc with reenc_seq odd (krtcc_gate_close): a read picks its
	 * keys by reenc_seq and reads again when it moved meanwhile; a write
	 * picks them under mx_reenc.  From that choice until a read piece is
	 * decrypted, or a write piece is on the disk, it counts in r_inflight
	 * or w_inflight: the thread rewrites a chunk only with no write in
	 * flight, and contexts change only with neither.
	 */
	struct krtcc_reenc_shared_state reenc_shared_state;
	/*
	 * A chunk whose change failed after the header named it in work, and
	 * that could not be settled at once: I/O to it fails until a start
	 * or an ADD settles it, or the cancel that stopped the thread as it
	 * failed (count 0: none).  Changed like the state, read by the I/O
	 * with it.
	 */
	u32 fence_start, fence_count;
	/*
	 * A header change and its undo both failed to land: the disk may
	 * hold the area before or after, or one no key opens (a change of
	 * the hash size), so key changes, starts and cancels are refused
	 * until krtcc_load_metadata proves a header again.
	 * Changed under mx_cmd and mx_reenc.
	 */
	bool is_meta_unproven;
	struct mutex mx_reenc;
	atomic_t reenc_seq;
	atomic_t r_inflight, w_inflight;
	wait_queue_head_t keyed_event;
	/* serialises the device commands; taken before mx_reenc */
	struct mutex mx_cmd;
	/* the re-encryption thread, referenced until it is reaped */
	struct task_struct *thread_reenc;
	bool is_reenc;			/* it has not ended yet */
	struct work_struct remove_work; /* a REMOVE whose caller was killed */
	int hash_size, iv_size, key_size;
	struct t_transfer_object to;
	atomic_t inflight; /* bios queued and not yet completed */
	wait_queue_head_t idle_event;
};

/* krtcc_main.c */
int krtcc_start(struct krtcc_t *dev, fmode_t mode, bool is_deferred);
int krtcc_run(struct krtcc_t *dev);
void krtcc_stop(struct krtcc_t *dev);

/* krtcc_token.c */
void krtcc_token_transfer_object(struct t_transfer_object *to);
int krtcc_token_ctx_init(struct crypt_ctx *c, const u8 *imit_key);
size_t krtcc_token_piece_bytes(sector_t sector, u32 nsects);
long krtcc_token_ioctl(struct krtcc_t *dev, fmode_t mode, unsigned int cmd, unsigned long arg);

/* krtcc_crypto.c */
int krtcc_alg_name(int alg_id, const char **name);
int krtcc_init_crypto_context(struct krtcc_t *dev);
struct crypt_ctx *krtcc_new_crypt_ctx(int alg_id, const u8 *key, int *err);
void krtcc_free_crypt_ctx(struct crypt_ctx *c);
void krtcc_install_key(struct krtcc_t *dev, struct crypt_ctx *c, int alg, const u8 *key,
		       bool keep_old);
void krtcc_done_crypto_context_all(struct krtcc_t *dev);
int CAPI_DoCBCSector(unsigned long sector, u8 *buffer, struct cryptoapi_ctx *ctx, bool is_encrypt);
int de_lute_buffer(unsigned long sector, u8 *buf, u32 sects, struct cryptoapi_ctx *ctx);
int e_vaporate_buffer(unsigned long sector, u8 *buf, u32 sects, struct cryptoapi_ctx *ctx);
int krtcc_crypt_bio(unsigned long sector, u8 *buf, u32 sects, struct bio *bio,
		    struct bvec_iter *iter, struct cryptoapi_ctx *ctx, bool is_encrypt);
extern const struct krtcc_meta_ops krtcc_kernel_meta_ops;

/* krtcc_io.c */
int my_mempools_init(void);
void my_mempools_done(void);
int my_mempool_alloc(struct my_mempool_ptr *p, size_t size);
void my_mempool_free(struct my_mempool_ptr *p);
void krtcc_init_blq(struct krtcc_t *dev);
int krtcc_setup_threads(struct krtcc_t *dev);
void krtcc_done_threads(struct krtcc_t *dev);
void krtcc_submit_bio(struct bio *bio);
void init_transfer_object(struct krtcc_t *dev);
int krtcc_buffer_rw(struct krtcc_t *dev, sector_t sector, u8 *buf, size_t len, blk_opf_t opf);
int krtcc_buffer_start(struct krtcc_t *dev, sector_t sector, u8 *buf, size_t len, blk_opf_t opf,
		       struct krtcc_batch *b);
void krtcc_batch_init(struct krtcc_batch *b);
blk_status_t krtcc_batch_wait(struct krtcc_batch *b);

/* krtcc_reenc.c */
void krtcc_reenc_init(struct krtcc_t *dev);
void krtcc_change_begin(struct krtcc_t *dev);
void krtcc_change_end(struct krtcc_t *dev);
int krtcc_reenc_ioctl(struct krtcc_t *dev, unsigned int cmd, void __user *arg);
void krtcc_reenc_reap(struct krtcc_t *dev);
int krtcc_reenc_resume(struct krtcc_t *dev, u8 *meta);
void krtcc_gate_close(struct krtcc_t *dev, bool reads_too);
void krtcc_gate_open(struct krtcc_t *dev);
int krtcc_read_key(struct krtcc_t *dev, struct krtcc_reenc_shared_state *rss);
bool krtcc_read_key_still(struct krtcc_t *dev, int seq);
int krtcc_write_key(struct krtcc_t *dev, struct krtcc_reenc_shared_state *rss, sector_t sector,
		    u32 n);
void krtcc_keyed_put(struct krtcc_t *dev, enum krtcc_keyed *keyed);

/* Whether n device sectors from sector meet the fenced chunk. */
static inline bool krtcc_fenced(const struct krtcc_t *dev, sector_t sector, u32 n)
{
	u32 start = READ_ONCE(dev->fence_start), count = READ_ONCE(dev->fence_count);

	return count && sector < (sector_t)start + count && start < sector + n;
}

/* krtcc_meta.c */
/*
 * What a key change replaced, kept until its metadata are on the disk:
 * the undo puts back exactly these contexts and this key, allocating
 * nothing.
 */
struct krtcc_key_undo {
	struct crypt_ctx *ctx[2];
	struct krtcc_drv_context_t context;
	const char *s_cryptoapi_hash_alg;
	int hash_size, iv_size, key_size;
};
int krtcc_load_metadata(struct krtcc_t *dev);
int krtcc_meta_change_begin(struct krtcc_t *dev, u8 *meta);
int krtcc_meta_change_commit(struct krtcc_t *dev, u8 *meta, const u8 *before);
void krtcc_key_undo_save(struct krtcc_t *dev, struct krtcc_key_undo *u);
void krtcc_key_undo_restore(struct krtcc_t *dev, struct krtcc_key_undo *u);
void krtcc_key_undo_drop(struct krtcc_t *dev, struct krtcc_key_undo *u);
int krtcc_push_key_history(struct krtcc_t *dev, u8 *meta, int alg, const u8 *key);
int krtcc_push_old_key_history(struct krtcc_t *dev, u8 *meta);
int krtcc_pop_key_history(struct krtcc_t *dev, u8 *meta);
int krtcc_get_key_history(struct krtcc_t *dev, const u8 *meta,
			  struct krtcc_ioctl_reenc_keys_history *out, int max);

#endif /* KRTCC_H */
