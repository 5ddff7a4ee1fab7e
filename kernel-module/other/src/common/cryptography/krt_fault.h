/* SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause */
/*
 * The fault switch of test builds (KRT_FAULT_INJECTION): a module parameter
 * fault_inject, root-writable, that makes the next N guarded operations fail,
 * so the VM tests can show what a failing key setting or hash does.  Shipped
 * builds have no parameter and fault_take() is constant false.
 */
#ifndef KRT_FAULT_H
#define KRT_FAULT_H

#include <linux/moduleparam.h>
#include <linux/types.h>

#ifdef KRT_FAULT_INJECTION
#include <linux/atomic.h>
#include <linux/kernel.h>

static atomic_t fault_inject = ATOMIC_INIT(0);

static int fault_inject_set(const char *val, const struct kernel_param *kp)
{
	int n, err = kstrtoint(val, 0, &n);

	if (!err)
		atomic_set(&fault_inject, n);
	return err;
}

static int fault_inject_get(char *buf, const struct kernel_param *kp)
{
	return sprintf(buf, "%d\n", atomic_read(&fault_inject));
}

static const struct kernel_param_ops fault_inject_ops = {
	.set = fault_inject_set,
	.get = fault_inject_get,
};
module_param_cb(fault_inject, &fault_inject_ops, NULL, 0600);

static bool fault_take(void)
{
	return atomic_add_unless(&fault_inject, -1, 0);
}
#else
static inline bool fault_take(void)
{
	return false;
}
#endif

#endif
