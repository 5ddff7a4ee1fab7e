/*
 * Wraps a key for an X25519 public key and unwraps it with the private half of the pair this
 * object shares with a key-agreement object. Each wrap makes an ephemeral pair, agrees with the
 * recipient, derives a key-encryption key with HKDF-SHA256 over both public keys and applies AES
 * key wrap; unwrap repeats the agreement from the ephemeral public key carried in the output. A
 * pair must exist, from reset or import_Container, before export_PublicKey, unwrap or a wrap to
 * self.
 */
#include "key_transport.h"

#include <cstring>

#include "cryptolib/exception.h"
#include "der.h"
#include "key_container.h"
#include "primitives.h"

namespace cryptolib {

namespace {

constexpr unsigned char kWrapVersion = 1;
// Version byte, ephemeral public key, then the wrap of a kKeySize-byte key, which RFC 3394
// lengthens by one 8-byte block; unwrap accepts this size only.
constexpr std::size_t kWrappedSize = 1 + X25519Key::kSize + prim::kKeySize + 8;
constexpr char kWrapLabel[] = "nrv key transport v1";

secret_bytes wrapping_key(const secret_bytes& secret, const Bytes& ephemeral_public, const Bytes& recipient_public)
{
    // The label comes before both public keys and the salt is empty, so the key-encryption key
    // belongs to this one ephemeral and recipient pair.
    Bytes info(kWrapLabel, kWrapLabel + sizeof(kWrapLabel) - 1);
    info.insert(info.end(), ephemeral_public.begin(), ephemeral_public.end());
    info.insert(info.end(), recipient_public.begin(), recipient_public.end());
    return prim::hkdf_sha256(secret, {}, info, prim::kKeySize);
}

}  // namespace

KeyTransport::KeyTransport(std::shared_ptr<FactoryCore> core, std::shared_ptr<KeyPair> pair, bool bound)
    : m_core(std::move(core)), m_pair(std::move(pair)), m_bound(bound)
{}

void KeyTransport::reset()
{
    // A bound encrypter follows its key-agreement object, whose reset makes
    // the fresh pair; it only forgets the peer here.
    if (!m_bound) {
        // An unbound object owns its pair, so reset makes a fresh key and drops the parameter that
        // went with the old one.
        m_pair->key = X25519Key::generate(*m_core);
        foundation::wipe(m_pair->parameter);
    }
    m_peer.reset();
}

bool KeyTransport::has_Key() const
{
    return m_pair->key.has_value();
}

void KeyTransport::import_Container(const std::wstring& password, const void* data, std::size_t n)
{
    container::import_key_pair(*m_core, password, data, n, *m_pair);
}

std::vector<unsigned char> KeyTransport::export_PublicKey(bool encoded)
{
    Bytes key = own().public_bytes();
    if (!encoded)
        return key;
    // SubjectPublicKeyInfo (RFC 8410).
    static constexpr unsigned char kX25519[] = {0x06, 0x03, 0x2b, 0x65, 0x6e};
    // The BIT STRING content starts with a zero unused-bits octet, then the raw public key; the
    // inner sequence is the AlgorithmIdentifier, without parameters.
    Bytes bit_string{0x00};
    bit_string.insert(bit_string.end(), key.begin(), key.end());
    return der::sequence({der::sequence({kX25519}), der::element(0x03, bit_string)});
}

void KeyTransport::import_PublicKey(const void* data, std::size_t n)
{
    if (data == nullptr)
        throw InvalidArgumentException("crypto library: null public key");
    m_peer = X25519Key::from_public(prim::View(static_cast<const unsigned char*>(data), n));
}

const X25519Key& KeyTransport::own() const
{
    if (!m_pair->key)
        throw Exception("crypto library: no key pair");
    return *m_pair->key;
}

Bytes KeyTransport::wrap(prim::View key) const
{
    // Without an imported peer the key is wrapped for this object's own public key.
    const X25519Key& recipient = m_peer ? *m_peer : own();
    const Bytes recipient_public = recipient.public_bytes();
    // A new ephemeral pair per call makes two wraps of the same key differ.
    const X25519Key ephemeral = X25519Key::generate(*m_core);
    const Bytes ephemeral_public = ephemeral.public_bytes();
    const secret_bytes kek = wrapping_key(ephemeral.agree(recipient), ephemeral_public, recipient_public);
    const Bytes wrapped = prim::key_wrap(kek, key);

    Bytes out;
    out.reserve(kWrappedSize);
    out.push_back(kWrapVersion);
    out.insert(out.end(), ephemeral_public.begin(), ephemeral_public.end());
    out.insert(out.end(), wrapped.begin(), wrapped.end());
    return out;
}

secret_bytes KeyTransport::unwrap(prim::View wrapped) const
{
    // Size and version are checked before any agreement is computed.
    if (wrapped.size() != kWrappedSize || wrapped[0] != kWrapVersion)
        throw InvalidArgumentException("crypto library: malformed wrapped key");
    const X25519Key& recipient = own();
    const prim::View ephemeral_bytes = wrapped.subspan(1, X25519Key::kSize);
    const X25519Key ephemeral = X25519Key::from_public(ephemeral_bytes);
    const Bytes ephemeral_public(ephemeral_bytes.begin(), ephemeral_bytes.end());
    const secret_bytes kek = wrapping_key(recipient.agree(ephemeral), ephemeral_public, recipient.public_bytes());
    // key_unwrap throws InvalidArgumentException when the integrity check fails, as it does for a
    // key wrapped for another pair.
    return prim::key_unwrap(kek, wrapped.subspan(1 + X25519Key::kSize));
}

}  // namespace cryptolib
