/*
 * Run from the build tree inside the VM: finds itself there and reads the
 * stamp the build wrote beside it, so the tree seen is the host's build tree
 * and not an empty mount point.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vmtest.h"

int main(void)
{
	const char *build = getenv("NRV_BUILD");
	char self[4096] = "";
	char stamp_path[4096];
	char stamp[4096] = "";
	FILE *f;
	size_t n;

	if (!vt_check(build != NULL && build[0] == '/', "NRV_BUILD names the build tree"))
		return vt_summary();
	n = strlen(build);
	vt_check(readlink("/proc/self/exe", self, sizeof(self) - 1) > 0 &&
			 strncmp(self, build, n) == 0 && self[n] == '/',
		 "the program runs from the build tree (%s)", self);
	snprintf(stamp_path, sizeof(stamp_path), "%s/stamp", build);
	f = fopen(stamp_path, "r");
	if (f) {
		if (!fgets(stamp, sizeof(stamp), f))
			stamp[0] = '\0';
		fclose(f);
	}
	stamp[strcspn(stamp, "\n")] = '\0';
	vt_check(strcmp(stamp, build) == 0, "the stamp the build wrote is there (\"%s\")", stamp);
	return vt_summary();
}
