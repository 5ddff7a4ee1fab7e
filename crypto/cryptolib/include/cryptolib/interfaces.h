#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "cryptolib/raw_memory.h"

// The interfaces that CryptoFactoryDef hands out. Every operation reports a
// failure by throwing cryptolib::Exception or cryptolib::InvalidArgumentException;
// none of them returns an error value. Names of algorithms are wide text, empty
// for the default.

class AsymmetcricEncrypterBase;

// Random bytes from the factory's deterministic generator, which draws its
// entropy from the operating system.
class RandomBase {
public:
    virtual ~RandomBase() = default;
    // Fills n bytes at out.
    virtual void generate(void* out, std::size_t n) = 0;
};

// A statistical test of a bit sequence.
class SequenceCheckerBase {
public:
    virtual ~SequenceCheckerBase() = default;
    // Keeps a copy of the bytes to test; replaces what was loaded before.
    virtual void load(const void* data, std::size_t n) = 0;
    // Runs the tests selected by the mask (0 selects every test) on the loaded
    // bytes; true when each of them passes.
    virtual bool test(unsigned mask) = 0;
};

class HashAlgorithmBase {
public:
    virtual ~HashAlgorithmBase() = default;
    virtual void initialize() = 0;
    virtual bool is_Ready() const = 0;
    virtual std::size_t get_DigestSize() const = 0;
    // Writes get_DigestSize() bytes at out.
    virtual void digest(const void* data, std::size_t n, void* out) = 0;
};

// A cipher context under one key. Every encrypt and decrypt call starts from
// the IV that was last set, so equal calls give equal results.
class SymmetricEncrypter {
public:
    virtual ~SymmetricEncrypter() = default;
    virtual std::vector<unsigned char> get_Iv() const = 0;
    virtual void set_Iv(const void* iv, std::size_t n) = 0;
    virtual std::size_t get_IvSize() const = 0;
    virtual std::size_t get_BlockSize() const = 0;
    // Writes n rounded up to the block size at out; the last block is filled
    // with zero bytes.
    virtual void encrypt(const void* in, std::size_t n, void* out) = 0;
    // Writes n bytes at out; n must be a multiple of the block size.
    virtual void decrypt(const void* in, std::size_t n, void* out) = 0;
};

// One symmetric key.
class SymmetricAlgoritmBase {
public:
    virtual ~SymmetricAlgoritmBase() = default;
    virtual void generate_Key() = 0;
    virtual void set_RawKey(const void* key, std::size_t n) = 0;
    virtual bool has_Key() const = 0;
    virtual std::size_t get_KeySize() const = 0;
    // A copy of the key bytes; the caller wipes it.
    virtual std::vector<unsigned char> get_RawKey() const = 0;
    // The key in a container that only the password opens.
    virtual std::vector<unsigned char> export_Container(const std::wstring& password) = 0;
    virtual void import_Container(const std::wstring& password, const void* data, std::size_t n) = 0;
    // The key wrapped for the public key that the encrypter holds (the peer's
    // key it imported, else its own).
    virtual std::vector<unsigned char> export_Wrapped(AsymmetcricEncrypterBase& recipient) = 0;
    // Unwraps a key wrapped for the encrypter's own key pair.
    virtual void import_Wrapped(AsymmetcricEncrypterBase& owner, const void* data, std::size_t n) = 0;
    virtual std::shared_ptr<SymmetricEncrypter> create_Encrypter() = 0;
};

// An asymmetric key pair for key transport, and the peer public key that keys
// are wrapped for.
class AsymmetcricEncrypterBase {
public:
    virtual ~AsymmetcricEncrypterBase() = default;
    // A fresh key pair (for an encrypter bound to a key-agreement object, the
    // pair stays that object's) and no peer key.
    virtual void reset() = 0;
    virtual bool has_Key() const = 0;
    virtual void import_Container(const std::wstring& password, const void* data, std::size_t n) = 0;
    // The own public key; the flag asks for an encoded form, which no caller uses.
    virtual std::vector<unsigned char> export_PublicKey(bool encoded) = 0;
    virtual void import_PublicKey(const void* data, std::size_t n) = 0;
};

// Key agreement with a peer, and the party's password-protected key container.
class DiffieHellmanBase {
public:
    virtual ~DiffieHellmanBase() = default;
    // A fresh key pair, fresh exchange keys, no additional private parameter.
    virtual void reset() = 0;
    virtual bool is_Initialized() const = 0;
    virtual void import_Container(const std::wstring& password, const void* data, std::size_t n) = 0;
    // Gives the object an additional private parameter first when it has none.
    virtual std::vector<unsigned char> export_Container(const std::wstring& password) = 0;
    // Takes the peer's key material and returns the own; a one-byte 0 as the
    // peer's material only asks for the own. The flag tells whether a key was
    // agreed with this call.
    virtual std::shared_ptr<RawMemoryDefault<void>> exchange(const RawMemoryDefault<void>& peer, bool& agreed) = 0;
    virtual std::vector<unsigned char> get_AdditionalPrivateParameter() const = 0;
    virtual void set_AdditionalPrivateParameter(const void* data, std::size_t n) = 0;
    // The agreed key (or, before any agreement, a key that depends only on the
    // key container and the name) in a symmetric container protected by name.
    virtual std::vector<unsigned char> get_SymmetricKeyContainer(const std::wstring& name) = 0;
};
