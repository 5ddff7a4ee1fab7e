// The constructions the library is built from, against their published
// vectors: a parameter handed to OpenSSL under a wrong name falls back to a
// default (SHA-1 for PBKDF2, say) without any error, and only a known answer
// shows it.
#include <gtest/gtest.h>

#include "cryptolib/exception.h"
#include "primitives.h"
#include "test_support.h"
#include "x25519.h"

namespace crypto_test {
namespace {

namespace prim = cryptolib::prim;

Bytes plain(const cryptolib::secret_bytes& bytes)
{
    return Bytes(bytes.begin(), bytes.end());
}

TEST(Primitives, Pbkdf2HmacSha256)
{
    // RFC 7914, section 11.
    struct Case {
        const char* password;
        const char* salt;
        std::uint32_t iterations;
        const char* key;
    };
    const Case cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(plain(prim::pbkdf2_sha256(bytes_of(c.password), bytes_of(c.salt), c.iterations, 64)),
                  from_hex(c.key));
    }
}

TEST(Primitives, HkdfSha256)
{
    // RFC 5869, test case 1.
    EXPECT_EQ(plain(prim::hkdf_sha256(Bytes(22, 0x0b), from_hex("000102030405060708090a0b0c"),
                                      from_hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              from_hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

TEST(Primitives, Aes256KeyWrap)
{
    // RFC 3394, section 4.6: 256 bits of key data with a 256-bit key.
    const Bytes kek = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes key = from_hex("00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");
    const Bytes wrapped = from_hex("28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21");
    EXPECT_EQ(prim::key_wrap(kek, key), wrapped);
    EXPECT_EQ(plain(prim::key_unwrap(kek, wrapped)), key);

    Bytes damaged = wrapped;
    damaged[20] ^= 0x01;
    EXPECT_THROW(prim::key_unwrap(kek, damaged), cryptolib::InvalidArgumentException);
}

TEST(Primitives, Aes256GcmWithItsTwelveByteTag)
{
    // McGrew and Viega, test cases 13 and 14 (the 16-byte tags cut to 12).
    const Bytes key(32, 0);
    const Bytes nonce(12, 0);
    EXPECT_EQ(prim::gcm_seal(key, nonce, {}, {}), from_hex("530f8afbc74536b9a963b4f1"));
    const Bytes sealed = from_hex("cea7403d4d606b6e074ec5d3baf39d18"
                                  "d0d1c8a799996bf0265b98b5");
    EXPECT_EQ(prim::gcm_seal(key, nonce, {}, Bytes(16, 0)), sealed);
    EXPECT_EQ(plain(prim::gcm_open(key, nonce, {}, sealed)), Bytes(16, 0));

    // The associated data and every byte of the ciphertext and tag count.
    EXPECT_THROW(prim::gcm_open(key, nonce, Bytes{1}, sealed), cryptolib::InvalidArgumentException);
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes damaged = sealed;
        damaged[i] ^= 0x80;
        EXPECT_THROW(prim::gcm_open(key, nonce, {}, damaged), cryptolib::InvalidArgumentException) << i;
    }
}

TEST(Primitives, X25519)
{
    // RFC 7748, section 6.1.
    const auto alice = cryptolib::X25519Key::from_private(
        from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bob = cryptolib::X25519Key::from_private(
        from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(alice.public_bytes(), from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(bob.public_bytes(), from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    const Bytes shared = from_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(plain(alice.agree(cryptolib::X25519Key::from_public(bob.public_bytes()))), shared);
    EXPECT_EQ(plain(bob.agree(cryptolib::X25519Key::from_public(alice.public_bytes()))), shared);
}

}  // namespace
}  // namespace crypto_test
