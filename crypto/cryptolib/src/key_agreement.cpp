/*
 * Implements X25519 key agreement from three parts: a long-term pair held in a shared KeyPair, a
 * separate exchange key whose public bytes are the material sent to the peer, and an additional
 * private parameter used as the HKDF salt. exchange stores the peer's bytes and the shared secret;
 * symmetric_key_container then derives a session key from them or, when no exchange has been made,
 * a key from the long-term private key and the name, and seals it in a container under that name.
 * reset and import both clear the stored peer material and secret, so a new pair is not combined
 * with an old exchange.
 */
#include "key_agreement.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "cryptolib/exception.h"
#include "cryptolib/in_process.h"
#include "key_container.h"
#include "primitives.h"

namespace cryptolib {

namespace {

constexpr std::size_t kParameterSize = 32;
constexpr char kSessionLabel[] = "nrv session key v1";
constexpr char kContainerLabel[] = "nrv container key v1";

// The size passed is sizeof a string literal, so the minus one keeps the terminating zero out of
// the label.
Bytes label(const char* text, std::size_t size)
{
    return Bytes(text, text + size - 1);
}

}  // namespace

KeyAgreement::KeyAgreement(std::shared_ptr<FactoryCore> core)
    : m_core(std::move(core)), m_pair(std::make_shared<KeyPair>())
{}

void KeyAgreement::forget_exchange() noexcept
{
    m_peer_material.clear();
    foundation::wipe(m_shared_secret);
}

void KeyAgreement::ensure_parameter()
{
    // A parameter already present, whether imported, set by the caller or drawn earlier, is kept
    // as it is.
    if (!m_pair->parameter.empty())
        return;
    secret_bytes parameter(kParameterSize);
    m_core->random(parameter.data(), parameter.size());
    m_pair->parameter = std::move(parameter);
}

void KeyAgreement::reset()
{
    // Both keys are generated before any member changes, so a failed generation leaves the
    // previous state whole.
    X25519Key long_term = X25519Key::generate(*m_core);
    X25519Key exchange = X25519Key::generate(*m_core);
    m_pair->key = std::move(long_term);
    // Emptying the parameter lets the next export or container derivation draw a fresh one through
    // ensure_parameter.
    foundation::wipe(m_pair->parameter);
    m_exchange_key = std::move(exchange);
    forget_exchange();
}

bool KeyAgreement::is_Initialized() const
{
    return m_pair->key.has_value();
}

void KeyAgreement::import_Container(const std::wstring& password, const void* data, std::size_t n)
{
    container::import_key_pair(*m_core, password, data, n, *m_pair);
    // Only the stored peer material and secret are cleared; any existing exchange key is kept.
    forget_exchange();
}

std::vector<unsigned char> KeyAgreement::export_Container(const std::wstring& password)
{
    if (!m_pair->key)
        throw Exception("crypto library: key agreement not initialised");
    ensure_parameter();
    container::Contents contents;
    contents.kind = container::Kind::key_pair;
    contents.key = m_pair->key->private_bytes();
    contents.parameter = m_pair->parameter;
    return container::seal(*m_core, contents, password, std::time(nullptr));
}

std::shared_ptr<RawMemoryDefault<void>> KeyAgreement::exchange(const RawMemoryDefault<void>& peer, bool& agreed)
{
    if (!m_pair->key)
        throw Exception("crypto library: key agreement not initialised");
    // An object that was imported rather than reset has no exchange key; one is made on first use.
    if (!m_exchange_key)
        m_exchange_key = X25519Key::generate(*m_core);
    const Bytes own = m_exchange_key->public_bytes();
    const auto* peer_bytes = static_cast<const unsigned char*>(peer.get_Ptr());
    if (peer.get_Size() != 0 && peer_bytes == nullptr)
        throw InvalidArgumentException("crypto library: null key material");

    agreed = false;
    // A single zero byte asks only for the own material: agreed stays false and any earlier peer
    // material and secret are kept.
    if (peer.get_Size() == 1 && peer_bytes[0] == 0) {
        // Asking for the own material before the peer's is known.
    } else {
        // from_public and agree run before any member is assigned, so a rejected peer key leaves
        // the previous exchange in place.
        const X25519Key peer_key = X25519Key::from_public(prim::View(peer_bytes, peer.get_Size()));
        secret_bytes secret = m_exchange_key->agree(peer_key);
        m_peer_material.assign(peer_bytes, peer_bytes + peer.get_Size());
        m_shared_secret = std::move(secret);
        agreed = true;
    }
    auto material = std::make_shared<RawMemoryDefault<void>>(RawMemoryDefault<void>::copy_of(own.data(), own.size()));
    return material;
}

std::vector<unsigned char> KeyAgreement::get_AdditionalPrivateParameter() const
{
    return std::vector<unsigned char>(m_pair->parameter.begin(), m_pair->parameter.end());
}

void KeyAgreement::set_AdditionalPrivateParameter(const void* data, std::size_t n)
{
    if (data == nullptr || n == 0)
        throw InvalidArgumentException("crypto library: empty additional private parameter");
    const auto* bytes = static_cast<const unsigned char*>(data);
    m_pair->parameter.assign(bytes, bytes + n);
}

std::vector<unsigned char> KeyAgreement::get_SymmetricKeyContainer(const std::wstring& name)
{
    return symmetric_key_container(name, container::export_iterations());
}

std::vector<unsigned char> KeyAgreement::symmetric_key_container(const std::wstring& name, std::uint32_t iterations)
{
    if (!m_pair->key)
        throw Exception("crypto library: key agreement not initialised");
    secret_bytes key;
    // A stored shared secret selects the session key; without one the key rests on the container
    // alone.
    if (!m_shared_secret.empty()) {
        // Both sides must name the same two keys in the same order, whoever
        // calls: the smaller public key first.
        if (m_pair->parameter.empty())
            throw Exception("crypto library: no additional private parameter to agree a key with");
        const Bytes own = m_exchange_key->public_bytes();
        // If the own key starts 05 and the peer's 09, own_first is true and info is label, own,
        // peer; the peer compares 09 with 05, gets false and builds the same label, 05, 09 order.
        const bool own_first =
            std::lexicographical_compare(own.begin(), own.end(), m_peer_material.begin(), m_peer_material.end());
        Bytes info = label(kSessionLabel, sizeof(kSessionLabel));
        const Bytes& first = own_first ? own : m_peer_material;
        const Bytes& second = own_first ? m_peer_material : own;
        info.insert(info.end(), first.begin(), first.end());
        info.insert(info.end(), second.begin(), second.end());
        key = prim::hkdf_sha256(m_shared_secret, m_pair->parameter, info, prim::kKeySize);
    } else {
        // No peer yet: a key of the container alone, the same in every process
        // that imports it and asks with the same name.
        ensure_parameter();
        Bytes info = label(kContainerLabel, sizeof(kContainerLabel));
        secret_bytes name_bytes = prim::password_bytes(name);
        info.insert(info.end(), name_bytes.begin(), name_bytes.end());
        // Same long-term key, parameter and name give the same key in every process; a different
        // name gives a different key.
        key = prim::hkdf_sha256(m_pair->key->private_bytes(), m_pair->parameter, info, prim::kKeySize);
        foundation::wipe(info);
    }
    container::Contents contents;
    contents.kind = container::Kind::symmetric_key;
    contents.key = std::move(key);
    // The name is also the container password, so the opener must use the same name.
    return container::seal(*m_core, contents, name, std::time(nullptr), iterations);
}

std::vector<unsigned char> in_process_symmetric_key_container(DiffieHellmanBase& agreement, const std::wstring& name)
{
    // Only this library's agreement takes the in-process iteration count; any other implementation
    // produces its container through its own get_SymmetricKeyContainer.
    if (auto* own = dynamic_cast<KeyAgreement*>(&agreement))
        return own->symmetric_key_container(name, container::kInProcessIterations);
    return agreement.get_SymmetricKeyContainer(name);
}

}  // namespace cryptolib
