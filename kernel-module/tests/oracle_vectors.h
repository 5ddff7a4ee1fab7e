// Values computed with the GOST provider of libengine-gost-openssl for what no
// published vector covers: the table in oracle/oracle_vectors.inc, written by
// the krt_oracle_gen program (cmake --build build --target krt_oracle_vectors).
#pragma once

#include <cstdint>

namespace krt_test {

struct OracleDigest {
    int bits;
    const char* msg_hex;
    const char* digest_hex;
};

struct OracleKeyed {
    const char* key_hex;
    const char* msg_hex;
    const char* out_hex;
};

struct OracleSectorKey {
    uint64_t sector;
    const char* kuznechik_hex;  // DiversKeyByTLSTREE
    const char* magma_hex;      // zmhx_data_divers_key
};

struct OracleSector {
    int alg;  // 1 Magma, 2 Kuznechik
    uint64_t sector;
    const char* cipher_hex;  // the sector kOracleSectorPlain, encrypted
};

#include "oracle/oracle_vectors.inc"

}  // namespace krt_test
