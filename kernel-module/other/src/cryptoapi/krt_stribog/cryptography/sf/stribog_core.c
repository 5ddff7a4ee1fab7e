// SPDX-License-Identifier: GPL-2.0 OR BSD-2-Clause
/*
 * The Streebog core and its tables, compiled into this module from
 * krt_kuznechik's sources: one implementation, no symbol shared between the
 * two modules.
 */
#include "../../../krt_kuznechik/kuznechik/GOST3411/gost3411-2012-core.c"
#include "../../../krt_kuznechik/kuznechik/GOST3411/gost3411-2012-tables.c"
