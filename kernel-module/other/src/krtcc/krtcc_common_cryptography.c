// SPDX-License-Identifier: GPL-2.0
/* The routine shared with krt_magma, compiled into this module. */
#include "../common/cryptography/cryptography.c"
