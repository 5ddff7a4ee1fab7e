/* Computes the lookup tables of the GOST code from the published constants,
 * so the committed tables can be regenerated and checked. */
#ifndef KRT_TABLEGEN_H
#define KRT_TABLEGEN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct krt_gen_kuznechik {
	uint8_t pi[256];
	uint8_t inv_pi[256];
	uint64_t rc_left[32], rc_right[32];
	uint64_t ls_left[16][256], ls_right[16][256];
	uint64_t ils_left[16][256], ils_right[16][256];
};

struct krt_gen_streebog {
	uint64_t ax[8][256];
	uint64_t c[12][8];
};

struct krt_gen_magma {
	uint32_t sbox[4][256];
};

/* Each returns 0, or -1 when a typed-in constant fails its own consistency
 * check (pi not a permutation, the matrix A not of its known shape, a bad
 * hex digit). */
int krt_gen_kuznechik_tables(struct krt_gen_kuznechik *t);
int krt_gen_streebog_tables(struct krt_gen_streebog *t);
int krt_gen_magma_tables(struct krt_gen_magma *t);

#ifdef __cplusplus
}
#endif

#endif
