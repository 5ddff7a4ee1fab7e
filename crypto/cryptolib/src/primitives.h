#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "bytes.h"

// The few fixed constructions the library is built from, each a thin layer
// over OpenSSL's EVP interface. Every failure throws cryptolib::Exception.
namespace cryptolib::prim {

using View = std::span<const unsigned char>;

constexpr std::size_t kKeySize = 32;     // AES-256 keys, X25519 keys, derived keys
constexpr std::size_t kBlockSize = 16;   // AES block, and the CBC IV
constexpr std::size_t kDigestSize = 32;  // SHA-256
constexpr std::size_t kGcmNonceSize = 12;
constexpr std::size_t kGcmTagSize = 12;  // the default ICV length of the container's GCM parameters

void sha256(View data, unsigned char* out);

secret_bytes hkdf_sha256(View ikm, View salt, View info, std::size_t size);
secret_bytes pbkdf2_sha256(View password, View salt, std::uint32_t iterations, std::size_t size);

// AES-256-GCM with a kGcmTagSize tag appended to the ciphertext.
Bytes gcm_seal(View key, View nonce, View aad, View plaintext);
// Throws InvalidArgumentException when the tag does not verify.
secret_bytes gcm_open(View key, View nonce, View aad, View sealed);

// AES-256 key wrap (RFC 3394).
Bytes key_wrap(View kek, View key);
// Throws InvalidArgumentException when the integrity check fails.
secret_bytes key_unwrap(View kek, View wrapped);

// The password as UTF-8. Wide text may hold UTF-16 code units (surrogate pairs
// are joined) or whole code points; both spellings of a password give the same
// bytes. A lone surrogate is kept as its three-byte form.
secret_bytes password_bytes(const std::wstring& password);

}  // namespace cryptolib::prim
