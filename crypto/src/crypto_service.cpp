/*
 * Wraps one key-agreement session around a crypto factory. initialize seeds a new factory or
 * shares an existing one, then start() builds a fresh agreement object and the key-pair object
 * bound to it. The caller imports a password-protected container and an optional private
 * parameter, then trades key material through import_key_material. Only after an exchange has set
 * m_agreed may create_encryptor build the symmetric cipher used by the IV, encrypt and decrypt
 * calls. start, reset, force_reset, import_container and drop all clear m_agreed, so each path
 * that replaces or rewinds the agreement also withdraws the right to make a cipher.
 */
#include "crypto/crypto_service.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "crypto/cipher_steps.h"
#include "crypto/crypto_error.h"

namespace {

// Code reported whenever building the factory or agreement objects throws, whatever the exception
// type was.
std::error_code out_of_memory()
{
    return std::make_error_code(std::errc::not_enough_memory);
}

}  // namespace

// Moves every member and leaves the source with both flags false, so a moved-from service can
// never pass the m_agreed check in create_encryptor.
crypto_service::crypto_service(crypto_service&& other) noexcept
    : m_factory(std::move(other.m_factory)),
      m_agreement(std::move(other.m_agreement)),
      m_encryptor(std::move(other.m_encryptor)),
      m_key_pair(std::move(other.m_key_pair)),
      m_material(std::move(other.m_material)),
      m_material_flag(std::exchange(other.m_material_flag, false)),
      m_agreed(std::exchange(other.m_agreed, false))
{}

// Same transfer as the move constructor; the self-check stops self-assignment from clearing the
// flags of a service that kept its members.
crypto_service& crypto_service::operator=(crypto_service&& other) noexcept
{
    if (this != &other) {
        m_factory = std::move(other.m_factory);
        m_agreement = std::move(other.m_agreement);
        m_encryptor = std::move(other.m_encryptor);
        m_key_pair = std::move(other.m_key_pair);
        m_material = std::move(other.m_material);
        m_material_flag = std::exchange(other.m_material_flag, false);
        m_agreed = std::exchange(other.m_agreed, false);
    }
    return *this;
}

// Releases every algorithm object after a failed setup. m_material and its flag are kept, but each
// step that checks m_agreement now reports not_initialized.
void crypto_service::drop() noexcept
{
    m_agreed = false;
    m_factory.reset();
    m_agreement.reset();
    m_encryptor.reset();
    m_key_pair.reset();
}

// The key-agreement object and the key object bound to its pair, both fresh.
bool crypto_service::start(std::error_code& ec)
{
    // Both objects are built into locals and moved into the members only once every call has
    // succeeded, so a throw leaves no half-built pair; drop() then clears the rest.
    try {
        auto agreement = m_factory->create_DiffieHellman(L"");
        auto key_pair = m_factory->create_AsymmetricEncrypter(L"", agreement);
        key_pair->reset();
        agreement->reset();
        m_agreement = std::move(agreement);
        m_key_pair = std::move(key_pair);
        // A fresh agreement has no exchange behind it, so no cipher may be made until the next
        // one.
        m_agreed = false;
    } catch (const std::exception&) {
        drop();
        ec = out_of_memory();
        return false;
    }
    return true;
}

bool crypto_service::initialize(const std::vector<unsigned char>& seed, std::error_code& ec)
{
    return initialize(seed.data(), seed.size(), ec);
}

// Any cipher from the previous session is dropped first, even if seeding fails. The new factory is
// seeded before it replaces m_factory, and start() then builds the agreement objects on it.
bool crypto_service::initialize(const void* seed, std::size_t n, std::error_code& ec)
{
    m_encryptor.reset();
    try {
        auto factory = std::make_shared<CryptoFactoryDef>();
        factory->seed(seed, n);
        m_factory = std::move(factory);
    } catch (const std::exception&) {
        drop();
        ec = out_of_memory();
        return false;
    }
    return start(ec);
}

// Shares the caller's factory rather than seeding one; an uninitialized factory is refused before
// any member changes.
bool crypto_service::initialize(const crypto_factory& factory, std::error_code& ec)
{
    if (!factory.is_initialized()) {
        ec = crypto_error::factory_not_initialized;
        return false;
    }
    m_factory = factory.self();
    m_encryptor.reset();
    return start(ec);
}

bool crypto_service::import_container(const std::wstring& password, const std::vector<unsigned char>& container,
                                      std::error_code& ec)
{
    // The agreement object forgets its exchange when it takes a container.
    m_agreed = false;
    // m_agreed is cleared before the import, so even a failed import leaves the service needing a
    // new exchange.
    return cipher_steps::import_container(m_agreement.get(), m_key_pair.get(), password, container, ec);
}

std::vector<unsigned char> crypto_service::export_container(const std::wstring& password, std::error_code& ec)
{
    if (!m_agreement) {
        ec = crypto_error::not_initialized;
        return {};
    }
    try {
        return m_agreement->export_Container(password);
    } catch (const std::exception&) {
        ec = crypto_error::export_container_error;
        return {};
    }
}

// Discards the error code, so an empty vector is the only sign of failure.
std::vector<unsigned char> crypto_service::export_container(const std::wstring& password)
{
    std::error_code ignored;
    return export_container(password, ignored);
}

// Hands the bytes to the agreement, and any throw becomes set_private_parameter_error; the tests
// expect an empty parameter to fail this way.
bool crypto_service::set_additional_private_parameter(const std::vector<unsigned char>& parameter, std::error_code& ec)
{
    if (!m_agreement) {
        ec = crypto_error::not_initialized;
        return false;
    }
    try {
        m_agreement->set_AdditionalPrivateParameter(parameter.data(), parameter.size());
    } catch (const std::exception&) {
        ec = crypto_error::set_private_parameter_error;
        return false;
    }
    return true;
}

// Returns empty both with no agreement and when the agreement throws, so an empty result cannot
// tell these apart.
std::vector<unsigned char> crypto_service::get_additional_private_parameter() const
{
    if (!m_agreement)
        return {};
    try {
        return m_agreement->get_AdditionalPrivateParameter();
    } catch (const std::exception&) {
        return {};
    }
}

bool crypto_service::import_key_material(const std::vector<unsigned char>& material, std::error_code& ec)
{
    return import_key_material(material.data(), material.size(), ec);
}

// The peer bytes go to the agreement's exchange. It returns this side's own material and a flag
// that says whether a shared key was agreed. The handshake tests send a single 0 byte to ask only
// for the own material, which leaves the flag false.
bool crypto_service::import_key_material(const void* material, std::size_t n, std::error_code& ec)
{
    if (!m_agreement) {
        ec = crypto_error::not_initialized;
        return false;
    }
    try {
        const RawMemoryDefault<void> peer(material, n);
        bool flag = false;
        auto own = m_agreement->exchange(peer, flag);
        // Members change only after exchange returns, so refused material keeps the earlier own
        // material and agreement state.
        m_material = std::move(own);
        m_material_flag = flag;
        // Once set, m_agreed stays true through later exchanges whose flag is false, until start,
        // reset, force_reset or import_container clears it.
        m_agreed = m_agreed || flag;
    } catch (const std::exception&) {
        ec = crypto_error::import_key_material_error;
        return false;
    }
    return true;
}

// Copies the own material from the last successful exchange; before any exchange, or if that
// object holds no buffer, the result is empty.
std::vector<unsigned char> crypto_service::export_key_material() const
{
    if (!m_material || m_material->get_Ptr() == nullptr)
        return {};
    const auto* bytes = static_cast<const unsigned char*>(m_material->get_Ptr());
    return std::vector<unsigned char>(bytes, bytes + m_material->get_Size());
}

// Empty on any failure, as with get_additional_private_parameter.
std::vector<unsigned char> crypto_service::get_symmetric_key_container(const std::wstring& name)
{
    if (!m_agreement)
        return {};
    try {
        return m_agreement->get_SymmetricKeyContainer(name);
    } catch (const std::exception&) {
        return {};
    }
}

// The cipher needs both a ready agreement and an agreed exchange, and either one missing gives
// not_initialized. If cipher_steps fails, the previous m_encryptor, if any, is kept.
bool crypto_service::create_encryptor(const std::wstring& password, std::error_code& ec)
{
    if (!initialized() || !m_agreed) {
        ec = crypto_error::not_initialized;
        return false;
    }
    auto cipher = cipher_steps::create_encryptor(*m_factory, *m_agreement, password, ec);
    if (!cipher)
        return false;
    m_encryptor = std::move(cipher);
    return true;
}

// This and the set_iv, size, padding, encrypt and decrypt forms taking ec hand m_encryptor.get()
// to cipher_steps; it is null until create_encryptor succeeds.
std::size_t crypto_service::get_iv_size() const
{
    return cipher_steps::iv_size(m_encryptor.get());
}

bool crypto_service::set_iv(const std::vector<unsigned char>& iv, std::error_code& ec)
{
    return cipher_steps::set_iv(m_encryptor.get(), iv, ec);
}

// Throwing forms for callers without an error code; exceptions from set_Iv and get_Iv also reach
// the caller.
void crypto_service::set_iv(const std::vector<unsigned char>& iv)
{
    if (!m_encryptor)
        throw std::runtime_error("Encryptor not created");
    m_encryptor->set_Iv(iv.data(), iv.size());
}

void crypto_service::set_iv(const void* iv, std::size_t n)
{
    if (!m_encryptor)
        throw std::runtime_error("Cryptographer not created");
    m_encryptor->set_Iv(iv, n);
}

std::vector<unsigned char> crypto_service::get_iv() const
{
    if (!m_encryptor)
        throw std::runtime_error("Encryptor not created");
    return m_encryptor->get_Iv();
}

std::size_t crypto_service::get_size_for_encrypted_data(std::size_t n, std::error_code& ec) const
{
    return cipher_steps::size_for_encrypted_data(m_encryptor.get(), n, ec);
}

std::size_t crypto_service::get_padding(std::size_t n, std::error_code& ec) const
{
    return cipher_steps::padding(m_encryptor.get(), n, ec);
}

std::vector<unsigned char> crypto_service::encrypt(const std::vector<unsigned char>& data, std::error_code& ec)
{
    return cipher_steps::encrypt(m_encryptor.get(), data, ec);
}

std::vector<unsigned char> crypto_service::decrypt(const std::vector<unsigned char>& data, std::error_code& ec)
{
    return cipher_steps::decrypt(m_encryptor.get(), data, ec);
}

// The public key comes from the key-pair object, not from the cipher.
std::vector<unsigned char> crypto_service::get_public_key(std::error_code& ec)
{
    return cipher_steps::public_key(m_key_pair.get(), ec);
}

// Each call builds a new random generator from the factory. A missing factory and a throw report
// the same code.
std::shared_ptr<RandomBase> crypto_service::generator(std::error_code& ec)
{
    if (!m_factory) {
        ec = crypto_error::create_random_algorithm_error;
        return nullptr;
    }
    try {
        return m_factory->create_Random(L"");
    } catch (const std::exception&) {
        ec = crypto_error::create_random_algorithm_error;
        return nullptr;
    }
}

// Buffer of n zero bytes to fill; on any failure an empty vector is returned rather than the
// partly filled one.
std::vector<unsigned char> crypto_service::random(std::size_t n, std::error_code& ec)
{
    std::vector<unsigned char> out(n);
    if (!random(out.data(), n, ec))
        return {};
    return out;
}

// A null buffer returns false without setting ec.
bool crypto_service::random(void* buffer, std::size_t n, std::error_code& ec)
{
    if (buffer == nullptr)
        return false;
    auto random = generator(ec);
    if (!random)
        return false;
    try {
        random->generate(buffer, n);
    } catch (const std::exception&) {
        ec = crypto_error::generate_random_error;
        return false;
    }
    return true;
}

// Throwing forms: a missing factory throws runtime_error, and exceptions from the generator pass
// straight to the caller.
std::vector<unsigned char> crypto_service::random(std::size_t n)
{
    std::vector<unsigned char> out(n);
    random(out.data(), n);
    return out;
}

void crypto_service::random(void* buffer, std::size_t n)
{
    if (!m_factory)
        throw std::runtime_error("Crypto object not initialized");
    m_factory->create_Random(L"")->generate(buffer, n);
}

std::vector<unsigned char> crypto_service::hash(const std::vector<unsigned char>& data, std::error_code& ec)
{
    return hash(data.data(), data.size(), ec);
}

// A new hash object is created and initialized for each call, and it must report ready before its
// digest size is used. bad_alloc maps to not_enough_memory and other exceptions map to
// internal_error.
std::vector<unsigned char> crypto_service::hash(const void* data, std::size_t n, std::error_code& ec)
{
    try {
        if (!m_factory) {
            ec = crypto_error::hash_initialize_error;
            return {};
        }
        auto hash = m_factory->create_HashAlgorithm(L"");
        hash->initialize();
        if (!hash->is_Ready()) {
            ec = crypto_error::hash_initialize_error;
            return {};
        }
        std::vector<unsigned char> digest(hash->get_DigestSize());
        hash->digest(data, n, digest.data());
        return digest;
    } catch (const std::bad_alloc&) {
        ec = out_of_memory();
    } catch (const std::exception&) {
        ec = crypto_error::internal_error;
    }
    return {};
}

// Asks only about the agreement object; it says nothing about m_agreed or the cipher.
bool crypto_service::initialized() const
{
    return cipher_steps::agreement_initialized(m_agreement.get());
}

bool crypto_service::reset()
{
    std::error_code ignored;
    return reset(ignored);
}

// Drops the cipher and the agreed state, then resets both algorithm objects in place while keeping
// them and the factory. The tests rely on a later exchange giving own material that differs from
// the material before the reset.
bool crypto_service::reset(std::error_code& ec)
{
    m_encryptor.reset();
    m_agreed = false;
    try {
        if (m_agreement)
            m_agreement->reset();
        if (m_key_pair)
            m_key_pair->reset();
    } catch (const std::exception&) {
        ec = crypto_error::initialize_error;
        return false;
    }
    return true;
}

// Unlike reset, builds new agreement and key-pair objects from the factory. It never throws: with
// no factory, or on any failure, both objects are left empty, and steps that check m_agreement
// report not_initialized until initialize runs again.
void crypto_service::force_reset() noexcept
{
    m_encryptor.reset();
    m_agreed = false;
    try {
        if (!m_factory)
            throw std::runtime_error("no factory");
        auto agreement = m_factory->create_DiffieHellman(L"");
        agreement->reset();
        // The key object follows the new pair, so the public key handed out
        // is always that of the container this service exports.
        auto key_pair = m_factory->create_AsymmetricEncrypter(L"", agreement);
        m_agreement = std::move(agreement);
        m_key_pair = std::move(key_pair);
    } catch (const std::exception&) {
        m_agreement.reset();
        m_key_pair.reset();
    }
}
