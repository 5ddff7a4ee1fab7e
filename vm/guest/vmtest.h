/*
 * Checks for static C test programs that run inside the test VM.  Each check
 * prints one line; vt_summary() prints "N passed, N failed", which
 * vmtest.sh's t_prog adds to the run's tally.
 */
#ifndef NRV_VMTEST_H
#define NRV_VMTEST_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static int vt_passed, vt_failed;

__attribute__((format(printf, 2, 3))) static inline int vt_check(int ok, const char *fmt, ...)
{
	va_list ap;

	printf("%s - ", ok ? "ok" : "not ok");
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("\n");
	fflush(stdout);
	if (ok)
		vt_passed++;
	else
		vt_failed++;
	return ok;
}

/* Equal byte strings; on a mismatch both are printed in hex. */
static inline int vt_check_bytes(const void *got, const void *want, size_t n, const char *what)
{
	int ok = memcmp(got, want, n) == 0;
	size_t i;

	vt_check(ok, "%s", what);
	if (!ok) {
		printf("  got  ");
		for (i = 0; i < n; i++)
			printf("%02x", ((const unsigned char *)got)[i]);
		printf("\n  want ");
		for (i = 0; i < n; i++)
			printf("%02x", ((const unsigned char *)want)[i]);
		printf("\n");
	}
	return ok;
}

static inline int vt_summary(void)
{
	printf("%d passed, %d failed\n", vt_passed, vt_failed);
	return vt_failed ? 1 : 0;
}

#endif
