#pragma once

#include "bytes.h"
#include "cryptolib/interfaces.h"
#include "ossl.h"
#include "primitives.h"

namespace cryptolib {

// AES-256-CBC without padding of its own: the encrypter fills the last block
// with zero bytes and the caller's framing carries the real length. Every call
// starts again from the IV that was set.
class CbcEncrypter final : public SymmetricEncrypter {
public:
    explicit CbcEncrypter(prim::View key);

    std::vector<unsigned char> get_Iv() const override;
    void set_Iv(const void* iv, std::size_t n) override;
    std::size_t get_IvSize() const override { return prim::kBlockSize; }
    std::size_t get_BlockSize() const override { return prim::kBlockSize; }
    void encrypt(const void* in, std::size_t n, void* out) override;
    void decrypt(const void* in, std::size_t n, void* out) override;

private:
    void begin(EVP_CIPHER_CTX* ctx);
    static void update(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t n, unsigned char* out);

    ossl::CipherCtx m_encrypt;  // each holds the key schedule, wiped when freed
    ossl::CipherCtx m_decrypt;
    Bytes m_iv;
};

}  // namespace cryptolib
