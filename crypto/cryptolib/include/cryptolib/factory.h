#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "cryptolib/interfaces.h"

namespace cryptolib {
class FactoryCore;
}  // namespace cryptolib

// The library's entry point. One factory owns one random generator; every
// object it creates shares that generator (and the factory's cache of password
// derivations) and stays usable after the factory is gone.
class CryptoFactoryDef {
public:
    CryptoFactoryDef();
    ~CryptoFactoryDef();
    CryptoFactoryDef(const CryptoFactoryDef&) = delete;
    CryptoFactoryDef& operator=(const CryptoFactoryDef&) = delete;

    // Mixes the bytes into the random generator as additional input, together
    // with fresh entropy from the operating system; never the only source.
    void seed(const void* data, std::size_t n);

    // Only "nist" names a sequence checker.
    std::shared_ptr<SequenceCheckerBase> create_SequenceChecker(const std::wstring& name);
    std::shared_ptr<RandomBase> create_Random(const std::wstring& name);
    std::shared_ptr<HashAlgorithmBase> create_HashAlgorithm(const std::wstring& name);
    std::shared_ptr<SymmetricAlgoritmBase> create_SymmetricAlgorithm(const std::wstring& name);
    std::shared_ptr<DiffieHellmanBase> create_DiffieHellman(const std::wstring& name);
    std::shared_ptr<AsymmetcricEncrypterBase> create_AsymmetricEncrypter(const std::wstring& name);
    // An encrypter bound to the key pair of a key-agreement object of this
    // library: it always holds the pair that the object exports and imports.
    std::shared_ptr<AsymmetcricEncrypterBase>
    create_AsymmetricEncrypter(const std::wstring& name, const std::shared_ptr<DiffieHellmanBase>& key_pair);

private:
    std::shared_ptr<cryptolib::FactoryCore> m_core;
};
