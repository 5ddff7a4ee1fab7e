/*
 * Holds one 32-byte AES key, which comes from the factory core's generator, from raw bytes, from a
 * password-sealed container, or from unwrapping with an asymmetric key object, and exports the key
 * the same ways. Every read goes through key(), which throws while no key is set, so exporting,
 * wrapping and creating an encrypter all fail on an empty key. Wrapping works only through the
 * library's own KeyTransport.
 */
#include "symmetric_key.h"

#include <ctime>

#include "cbc_encrypter.h"
#include "cryptolib/exception.h"
#include "key_container.h"
#include "key_transport.h"

namespace cryptolib {

namespace {

// The downcast reaches the library's key transport, and an encrypter of any other type is refused.
KeyTransport& transport(AsymmetcricEncrypterBase& encrypter)
{
    auto* own = dynamic_cast<KeyTransport*>(&encrypter);
    if (own == nullptr)
        throw InvalidArgumentException("crypto library: foreign asymmetric encrypter");
    return *own;
}

}  // namespace

void SymmetricKey::generate_Key()
{
    // The new key replaces the old one only after the generator returns, so a throwing generator
    // leaves the previous key in place.
    secret_bytes fresh(prim::kKeySize);
    m_core->random(fresh.data(), fresh.size());
    m_key = std::move(fresh);
}

void SymmetricKey::set_RawKey(const void* key, std::size_t n)
{
    // Only exactly 32 bytes are accepted, and a null pointer throws even when n is 32.
    if (key == nullptr || n != prim::kKeySize)
        throw InvalidArgumentException("crypto library: a key is 32 bytes");
    const auto* bytes = static_cast<const unsigned char*>(key);
    m_key.assign(bytes, bytes + n);
}

std::size_t SymmetricKey::get_KeySize() const
{
    return prim::kKeySize;
}

const secret_bytes& SymmetricKey::key() const
{
    if (m_key.empty())
        throw Exception("crypto library: no symmetric key");
    return m_key;
}

std::vector<unsigned char> SymmetricKey::get_RawKey() const
{
    // The key is copied out into an ordinary vector.
    return std::vector<unsigned char>(key().begin(), key().end());
}

std::vector<unsigned char> SymmetricKey::export_Container(const std::wstring& password)
{
    container::Contents contents;
    contents.kind = container::Kind::symmetric_key;
    contents.key = key();
    // The container is stamped with the current time.
    return container::seal(*m_core, contents, password, std::time(nullptr));
}

void SymmetricKey::import_Container(const std::wstring& password, const void* data, std::size_t n)
{
    if (data == nullptr)
        throw InvalidArgumentException("crypto library: null container");
    container::Contents contents = container::open(*m_core, prim::View(static_cast<const unsigned char*>(data), n),
                                                   password, container::Kind::symmetric_key);
    m_key = std::move(contents.key);
}

std::vector<unsigned char> SymmetricKey::export_Wrapped(AsymmetcricEncrypterBase& recipient)
{
    return transport(recipient).wrap(key());
}

void SymmetricKey::import_Wrapped(AsymmetcricEncrypterBase& owner, const void* data, std::size_t n)
{
    if (data == nullptr)
        throw InvalidArgumentException("crypto library: null wrapped key");
    secret_bytes key = transport(owner).unwrap(prim::View(static_cast<const unsigned char*>(data), n));
    // The size is checked before the key replaces the current one, so a failure leaves the old
    // key.
    if (key.size() != prim::kKeySize)
        throw InvalidArgumentException("crypto library: wrapped key of wrong size");
    m_key = std::move(key);
}

std::shared_ptr<SymmetricEncrypter> SymmetricKey::create_Encrypter()
{
    return std::make_shared<CbcEncrypter>(key());
}

}  // namespace cryptolib
