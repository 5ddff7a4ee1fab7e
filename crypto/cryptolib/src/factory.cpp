/*
 * Builds each library object behind the factory interface and hands every object that draws random
 * bytes or derives keys the same FactoryCore, created once with the factory and kept alive by
 * shared ownership. Only the empty name is accepted, or "nist" for the sequence checker; any other
 * name throws InvalidArgumentException before anything is made. The two-argument asymmetric
 * encrypter works on the key pair of an existing key-agreement object rather than on a fresh one.
 */
#include "cryptolib/factory.h"

#include "cryptolib/exception.h"
#include "factory_core.h"
#include "hash_algorithm.h"
#include "key_agreement.h"
#include "key_transport.h"
#include "random_generator.h"
#include "sequence_checker.h"
#include "symmetric_key.h"

using namespace cryptolib;

namespace {

// Each algorithm kind created through this check has a single implementation, so only the empty
// name selects it.
void require_default(const std::wstring& name)
{
    if (!name.empty())
        throw InvalidArgumentException("crypto library: unknown algorithm name");
}

}  // namespace

CryptoFactoryDef::CryptoFactoryDef() : m_core(std::make_shared<FactoryCore>()) {}

CryptoFactoryDef::~CryptoFactoryDef() = default;

void CryptoFactoryDef::seed(const void* data, std::size_t n)
{
    // A null pointer is accepted only with a count of zero, and is then passed on as an empty
    // view, so no byte is read through it.
    if (data == nullptr && n != 0)
        throw InvalidArgumentException("crypto library: null seed");
    m_core->add_input(prim::View(static_cast<const unsigned char*>(data), data == nullptr ? 0 : n));
}

std::shared_ptr<SequenceCheckerBase> CryptoFactoryDef::create_SequenceChecker(const std::wstring& name)
{
    if (name != L"nist")
        throw InvalidArgumentException("crypto library: unknown sequence checker");
    return std::make_shared<NistSequenceChecker>();
}

std::shared_ptr<RandomBase> CryptoFactoryDef::create_Random(const std::wstring& name)
{
    require_default(name);
    return std::make_shared<RandomGenerator>(m_core);
}

std::shared_ptr<HashAlgorithmBase> CryptoFactoryDef::create_HashAlgorithm(const std::wstring& name)
{
    require_default(name);
    return std::make_shared<Sha256Hash>();
}

std::shared_ptr<SymmetricAlgoritmBase> CryptoFactoryDef::create_SymmetricAlgorithm(const std::wstring& name)
{
    require_default(name);
    return std::make_shared<SymmetricKey>(m_core);
}

std::shared_ptr<DiffieHellmanBase> CryptoFactoryDef::create_DiffieHellman(const std::wstring& name)
{
    require_default(name);
    return std::make_shared<KeyAgreement>(m_core);
}

std::shared_ptr<AsymmetcricEncrypterBase> CryptoFactoryDef::create_AsymmetricEncrypter(const std::wstring& name)
{
    require_default(name);
    // Passes a new, empty KeyPair and false, where the overload below passes the agreement's own
    // pair and true.
    return std::make_shared<KeyTransport>(m_core, std::make_shared<KeyPair>(), false);
}

std::shared_ptr<AsymmetcricEncrypterBase>
CryptoFactoryDef::create_AsymmetricEncrypter(const std::wstring& name,
                                             const std::shared_ptr<DiffieHellmanBase>& key_pair)
{
    require_default(name);
    // Only this library's KeyAgreement passes the cast; the encrypter is given the same KeyPair
    // object the agreement holds, not a copy of its keys.
    auto* agreement = dynamic_cast<KeyAgreement*>(key_pair.get());
    if (agreement == nullptr)
        throw InvalidArgumentException("crypto library: not a key-agreement object of this library");
    return std::make_shared<KeyTransport>(m_core, agreement->key_pair(), true);
}
