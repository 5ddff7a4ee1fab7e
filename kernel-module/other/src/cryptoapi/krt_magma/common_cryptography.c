// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
/* The routine shared with the krtcc driver, compiled into this module. */
#include "../../common/cryptography/cryptography.c"
