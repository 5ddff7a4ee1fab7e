/*
 * Encrypts data under a symmetric key that travels to the peer wrapped by an asymmetric key pair.
 * initialize makes or keeps the key pair, generates a fresh symmetric key and takes a random
 * generator from the factory. prepare_encrypt then builds an encrypter with the caller's IV and
 * returns the wrapped key, while prepare_decrypt imports a wrapped key and builds the encrypter
 * with the sender's IV. encrypt and decrypt need one of these calls first. They frame the data
 * with a 4-byte length so that block padding can be cut off again, and std::exception failures
 * become crypto codes with an empty result or false.
 */
#include "crypto/asymmetric_encryptor.h"

#include <cstdint>
#include <exception>
#include <span>
#include <utility>

#include "crypto/crypto_error.h"
#include "foundation/secret.h"

namespace {

// The length-prefixed plaintext: into a plain vector for wrap, into secret
// storage for the plaintext that encrypt builds on its way to the cipher.
template <typename Buffer>
Buffer length_prefixed(const std::vector<unsigned char>& data)
{
    // The length goes out as 4 bytes, least significant first: 300 bytes (0x12C) is written as 2C
    // 01 00 00.
    const auto n = static_cast<std::uint32_t>(data.size());
    Buffer out;
    out.reserve(4 + data.size());
    for (int b = 0; b < 4; ++b)
        out.push_back(static_cast<unsigned char>(n >> (8 * b)));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Reads the length back from bytes 3 down to 0. Input shorter than 4 bytes gives an empty result.
// A length larger than what follows the prefix is clamped: a 16-byte block claiming 300 yields its
// last 12 bytes.
std::vector<unsigned char> without_prefix(std::span<const unsigned char> plaintext)
{
    if (plaintext.size() < 4)
        return {};
    std::size_t n = 0;
    for (int b = 3; b >= 0; --b)
        n = (n << 8) | plaintext[static_cast<std::size_t>(b)];
    const std::size_t available = plaintext.size() - 4;
    if (n > available)
        n = available;
    return std::vector<unsigned char>(plaintext.begin() + 4, plaintext.begin() + 4 + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

// Adopts the given key pair; initialize keeps it rather than making a new one.
asymmetric_encryptor::asymmetric_encryptor(std::shared_ptr<AsymmetcricEncrypterBase> key_pair)
    : m_key_pair(std::move(key_pair))
{}

// Moved-from shared pointers are empty, so the source reports not initialized afterwards.
asymmetric_encryptor::asymmetric_encryptor(asymmetric_encryptor&& other) noexcept
    : m_key_pair(std::move(other.m_key_pair)),
      m_key(std::move(other.m_key)),
      m_encryptor(std::move(other.m_encryptor)),
      m_random(std::move(other.m_random))
{}

asymmetric_encryptor& asymmetric_encryptor::operator=(asymmetric_encryptor&& other) noexcept
{
    if (this != &other) {
        m_key_pair = std::move(other.m_key_pair);
        m_key = std::move(other.m_key);
        m_encryptor = std::move(other.m_encryptor);
        m_random = std::move(other.m_random);
    }
    return *this;
}

// The key pair is created only when none was adopted or made before. Each call generates a new
// symmetric key, and m_key is assigned last, so a throw leaves the previous key in place.
bool asymmetric_encryptor::initialize(const crypto_factory& factory, std::error_code& ec)
{
    if (!factory.is_initialized()) {
        ec = crypto_error::factory_not_initialized;
        return false;
    }
    try {
        if (!m_key_pair) {
            auto key_pair = factory.self()->create_AsymmetricEncrypter(L"");
            key_pair->reset();
            m_key_pair = std::move(key_pair);
        }
        auto key = factory.self()->create_SymmetricAlgorithm(L"");
        key->generate_Key();
        m_random = factory.self()->create_Random(L"");
        m_key = std::move(key);
    } catch (const std::exception&) {
        ec = crypto_error::initialize_error;
        return false;
    }
    return true;
}

// Requires both objects and a key in each. A throwing has_Key counts as not initialized. m_random
// is not part of this test, so make_iv checks it on its own.
bool asymmetric_encryptor::is_initialized() const
{
    try {
        return m_key_pair && m_key && m_key_pair->has_Key() && m_key->has_Key();
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<unsigned char> asymmetric_encryptor::get_public_key(std::error_code& ec)
{
    if (!is_initialized()) {
        ec = crypto_error::not_initialized;
        return {};
    }
    try {
        return m_key_pair->export_PublicKey(false);
    } catch (const std::exception&) {
        ec = crypto_error::export_public_key_error;
        return {};
    }
}

bool asymmetric_encryptor::import_public_key(const std::vector<unsigned char>& key, std::error_code& ec)
{
    if (!is_initialized()) {
        ec = crypto_error::not_initialized;
        return false;
    }
    try {
        m_key_pair->import_PublicKey(key.data(), key.size());
    } catch (const std::exception&) {
        ec = crypto_error::import_public_key_error;
        return false;
    }
    return true;
}

// The IV length comes from a throwaway encrypter of the current key, and the bytes come from the
// factory's generator.
std::vector<unsigned char> asymmetric_encryptor::make_iv(std::error_code& ec)
{
    if (!is_initialized() || !m_random) {
        ec = crypto_error::not_initialized;
        return {};
    }
    try {
        std::vector<unsigned char> iv(m_key->create_Encrypter()->get_IvSize());
        m_random->generate(iv.data(), iv.size());
        return iv;
    } catch (const std::exception&) {
        ec = crypto_error::generate_random_error;
        return {};
    }
}

// m_encryptor is replaced before the key is exported. If the export throws, the new encrypter
// stays while the caller gets an empty result and a code.
std::vector<unsigned char> asymmetric_encryptor::prepare_encrypt(const std::vector<unsigned char>& iv,
                                                                 std::error_code& ec)
{
    if (!is_initialized()) {
        ec = crypto_error::not_initialized;
        return {};
    }
    try {
        auto encryptor = m_key->create_Encrypter();
        encryptor->set_Iv(iv.data(), iv.size());
        m_encryptor = std::move(encryptor);
        return m_key->export_Wrapped(*m_key_pair);
    } catch (const std::exception&) {
        ec = crypto_error::encryptor_not_created;
        return {};
    }
}

// The wrapped key replaces m_key before the encrypter is made, so decryption runs under the
// sender's key.
bool asymmetric_encryptor::prepare_decrypt(const std::vector<unsigned char>& iv,
                                           const std::vector<unsigned char>& wrapped, std::error_code& ec)
{
    if (!is_initialized()) {
        ec = crypto_error::not_initialized;
        return false;
    }
    try {
        m_key->import_Wrapped(*m_key_pair, wrapped.data(), wrapped.size());
        auto encryptor = m_key->create_Encrypter();
        encryptor->set_Iv(iv.data(), iv.size());
        m_encryptor = std::move(encryptor);
    } catch (const std::exception&) {
        ec = crypto_error::encryptor_not_created;
        return false;
    }
    return true;
}

std::vector<unsigned char> asymmetric_encryptor::encrypt(const std::vector<unsigned char>& data, std::error_code& ec)
{
    if (!is_initialized()) {
        ec = crypto_error::not_initialized;
        return {};
    }
    if (!m_encryptor) {
        ec = crypto_error::encryptor_not_created;
        return {};
    }
    try {
        // Keeps the data plus its 4-byte prefix within 32 bits, so that the prefix can hold the
        // length. The length_error is caught below as encrypt_failure.
        if (data.size() > UINT32_MAX - 4)
            throw std::length_error("data too long");
        const auto plaintext = length_prefixed<foundation::secret_bytes>(data);
        const std::size_t block = m_encryptor->get_BlockSize();
        // Rounded up to whole blocks. With 10 bytes of data, the plaintext is 14 bytes, which
        // becomes 16 with a 16-byte block.
        std::vector<unsigned char> out((plaintext.size() + block - 1) / block * block, 0);
        m_encryptor->encrypt(plaintext.data(), plaintext.size(), out.data());
        return out;
    } catch (const std::exception&) {
        ec = crypto_error::encrypt_failure;
        return {};
    }
}

std::vector<unsigned char> asymmetric_encryptor::decrypt(const std::vector<unsigned char>& data, std::error_code& ec)
{
    if (!is_initialized()) {
        ec = crypto_error::not_initialized;
        return {};
    }
    if (!m_encryptor) {
        ec = crypto_error::encryptor_not_created;
        return {};
    }
    try {
        const std::size_t block = m_encryptor->get_BlockSize();
        // Rounded up the same way: 20 bytes with a 16-byte block gives 32. The length prefix then
        // cuts off the padding.
        foundation::secret_bytes plaintext((data.size() + block - 1) / block * block, 0);
        m_encryptor->decrypt(data.data(), data.size(), plaintext.data());
        return without_prefix(plaintext);
    } catch (const std::exception&) {
        ec = crypto_error::decrypt_failure;
        return {};
    }
}

// Uses the prepared encrypter, or else a temporary one from the key. With a 16-byte block, 20
// becomes 32 and 32 stays 32. It returns 0 when not initialized or on failure, and also for n = 0.
std::size_t asymmetric_encryptor::get_encrypted_data_size(std::size_t n) const
{
    if (!is_initialized())
        return 0;
    try {
        const std::size_t block = (m_encryptor ? m_encryptor : m_key->create_Encrypter())->get_BlockSize();
        return n % block == 0 ? n : n + block - n % block;
    } catch (const std::exception&) {
        return 0;
    }
}

// The same framing as encrypt, without encryption, into a plain vector.
std::vector<unsigned char> asymmetric_encryptor::wrap(const std::vector<unsigned char>& data)
{
    return length_prefixed<std::vector<unsigned char>>(data);
}

std::vector<unsigned char> asymmetric_encryptor::unwrap(const std::vector<unsigned char>& plaintext)
{
    return without_prefix(plaintext);
}
