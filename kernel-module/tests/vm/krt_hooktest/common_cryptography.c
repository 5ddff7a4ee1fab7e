// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
/* The routine krt_magma and krtcc compile in, tested here the same way. */
#include "../../../other/src/common/cryptography/cryptography.c"
