// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
#include "stribog.h"

// Writes num bytes reversed; the buffers must not overlap, or later reads see bytes already
// written.
void revcpy(void *destination, const void *Source, size_t num)
{
	uint8_t *d = destination;
	const uint8_t *s = Source;
	size_t i;

	for (i = 0; i < num; i++)
		d[i] = s[num - 1 - i];
}
