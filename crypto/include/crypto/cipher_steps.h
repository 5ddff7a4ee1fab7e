#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "cryptolib/cryptolib.h"

// The steps that the session's crypto_service and the database's cipher
// manager take the same way on the library's objects, each with its "crypto"
// code. The two differ in what they keep (one cipher context, or a stack of
// them) and in how they set their objects up; what they do with a key pair
// and a cipher context is written once, here. No step throws.
//
// A null cipher context is "Encryptor not created" (514) wherever a step
// needs one.
namespace cipher_steps {

// The key-agreement object exists and reports itself initialised.
bool agreement_initialized(const DiffieHellmanBase* agreement) noexcept;

// Imports the container into the key-agreement object, then into the key
// object; 529 when either fails (the first import then stays done), 513
// when either object is missing.
bool import_container(DiffieHellmanBase* agreement, AsymmetcricEncrypterBase* key_pair, const std::wstring& password,
                      const std::vector<unsigned char>& container, std::error_code& ec);

// A cipher context from the key-agreement object's symmetric key container
// for the password, each step ending with its code: 521 no container, 522
// no symmetric algorithm, 529 the password does not open it, 523 no cipher
// context. Null on failure. Whether the agreement may give a key at all is
// the caller's check (513).
std::shared_ptr<SymmetricEncrypter> create_encryptor(CryptoFactoryDef& factory, DiffieHellmanBase& agreement,
                                                     const std::wstring& password, std::error_code& ec);

// n rounded up to the cipher's block; 0 with 514 without a cipher context.
std::size_t size_for_encrypted_data(const SymmetricEncrypter* cipher, std::size_t n, std::error_code& ec);
// The rounded size minus n; 0 when the rounded size is 0.
std::size_t padding(const SymmetricEncrypter* cipher, std::size_t n, std::error_code& ec);

// Zero-padded to the block from the IV that was set; 515 and empty on
// failure, and empty without a code for empty input.
std::vector<unsigned char> encrypt(SymmetricEncrypter* cipher, const std::vector<unsigned char>& data,
                                   std::error_code& ec);
// Exactly as long as the input, padding included. A length that is not a
// whole number of blocks is 516, like any library failure.
std::vector<unsigned char> decrypt(SymmetricEncrypter* cipher, const std::vector<unsigned char>& data,
                                   std::error_code& ec);

// The same in place, for data too large to copy: encryption takes n bytes
// at the start of a buffer that has room for the rounded size, and leaves the
// ciphertext there; decryption replaces the bytes by their plain text, or
// wipes them when it fails.
bool encrypt_in_place(SymmetricEncrypter* cipher, std::span<unsigned char> buffer, std::size_t n, std::error_code& ec);
bool decrypt_in_place(SymmetricEncrypter* cipher, std::span<unsigned char> data, std::error_code& ec);

// 526 when the cipher refuses the IV.
bool set_iv(SymmetricEncrypter* cipher, const std::vector<unsigned char>& iv, std::error_code& ec);
// 0 without a cipher context.
std::size_t iv_size(const SymmetricEncrypter* cipher) noexcept;

// The public key of the key object (not encoded); 513 when there is no key
// object or it holds no key, 520 when the library fails.
std::vector<unsigned char> public_key(AsymmetcricEncrypterBase* key_pair, std::error_code& ec);

}  // namespace cipher_steps
