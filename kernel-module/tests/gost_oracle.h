// The GOST provider of libengine-gost-openssl, an independent implementation
// that the tests and the table generator compare krt_core with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krt_test {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string& hex);
std::string to_hex(const uint8_t* p, size_t n);
inline std::string to_hex(const Bytes& b)
{
    return to_hex(b.data(), b.size());
}
Bytes concat(std::initializer_list<Bytes> parts);

class GostOracle {
public:
    // nullopt when the provider is not installed.
    static std::optional<GostOracle> load();

    Bytes streebog(int bits, const Bytes& msg) const;
    Bytes hmac_streebog256(const Bytes& key, const Bytes& msg) const;
    // name: "kuznyechik-ecb", "kuznyechik-cbc" or "magma-cbc"; no padding
    Bytes encrypt(const char* name, const Bytes& key, const Bytes& iv, const Bytes& data) const;
    // the GOST R 34.13-2015 MAC over Magma, all 8 bytes
    Bytes magma_mac(const Bytes& key, const Bytes& msg) const;

    // Built from the primitives above, independently of krt_core: the
    // 32-byte-pad HMAC, the Kuznechik sector-key tree, the Magma sector key
    // (KDF_TREE) and one CBC sector with a zero IV.
    Bytes pad32_hmac(const Bytes& key, const Bytes& msg) const;
    Bytes tree_key(const Bytes& data_key, uint64_t sector) const;
    Bytes magma_sector_key(const Bytes& data_key, uint64_t sector) const;
    Bytes sector_ciphertext(int alg, const Bytes& data_key, uint64_t sector, const Bytes& plain) const;

private:
    GostOracle() = default;
};

}  // namespace krt_test
