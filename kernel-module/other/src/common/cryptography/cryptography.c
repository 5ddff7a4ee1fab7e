// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
#include <linux/errno.h>
#include <linux/printk.h>
#include <linux/sched.h>

#include "cryptography.h"

int get_hash_name_by_alg_id(int alg_id, const char **name)
{
	/* the driver's algorithm ids */
	enum { id_token = 0, id_magma = 1, id_kuznechik = 2, id_aes = 3 };

	switch (alg_id) {
	case id_token:
	case id_magma:
	case id_kuznechik:
		*name = "krt_stribog256";
		return 0;
	case id_aes:
		*name = "sha1";
		return 0;
	default:
		// current is the calling task, printed with %pK so the pointer is hashed or hidden as
		// kptr_restrict sets; *name is left unchanged on this path.
		printk(KERN_ERR "%s [task=%pK] %s: ERROR: unsupported alg_id.\n", KBUILD_MODNAME,
		       current, __func__);
		return -EINVAL;
	}
}
