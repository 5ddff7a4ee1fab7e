#include "crypto/crypto_service.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "crypto/crypto_error.h"

namespace {

std::error_code out_of_memory()
{
    return std::make_error_code(std::errc::not_enough_memory);
}

}  // namespace

crypto_service::crypto_service(crypto_service&& other) noexcept
    : factory_(std::move(other.factory_)),
      agreement_(std::move(other.agreement_)),
      encryptor_(std::move(other.encryptor_)),
      key_pair_(std::move(other.key_pair_)),
      material_(std::move(other.material_)),
      material_flag_(std::exchange(other.material_flag_, false)),
      agreed_(std::exchange(other.agreed_, false))
{
}

crypto_service& crypto_service::operator=(crypto_service&& other) noexcept
{
    if (this != &other) {
        factory_ = std::move(other.factory_);
        agreement_ = std::move(other.agreement_);
        encryptor_ = std::move(other.encryptor_);
        key_pair_ = std::move(other.key_pair_);
        material_ = std::move(other.material_);
        material_flag_ = std::exchange(other.material_flag_, false);
        agreed_ = std::exchange(other.agreed_, false);
    }
    return *this;
}

void crypto_service::drop() noexcept
{
    agreed_ = false;
    factory_.reset();
    agreement_.reset();
    encryptor_.reset();
    key_pair_.reset();
}

// The key-agreement object and the key object bound to its pair, both fresh.
bool crypto_service::start(std::error_code& ec)
{
    try {
        auto agreement = factory_->create_DiffieHellman(L"");
        auto key_pair = factory_->create_AsymmetricEncrypter(L"", agreement);
        key_pair->reset();
        agreement->reset();
        agreement_ = std::move(agreement);
        key_pair_ = std::move(key_pair);
        agreed_ = false;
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

bool crypto_service::initialize(const void* seed, std::size_t n, std::error_code& ec)
{
    encryptor_.reset();
    try {
        auto factory = std::make_shared<CryptoFactoryDef>();
        factory->seed(seed, n);
        factory_ = std::move(factory);
    } catch (const std::exception&) {
        drop();
        ec = out_of_memory();
        return false;
    }
    return start(ec);
}

bool crypto_service::initialize(const crypto_factory& factory, std::error_code& ec)
{
    if (!factory.is_initialized()) {
        ec = crypto_error::factory_not_initialized;
        return false;
    }
    factory_ = factory.self();
    encryptor_.reset();
    return start(ec);
}

bool crypto_service::import_container(const std::wstring& password, const std::vector<unsigned char>& container,
                                      std::error_code& ec)
{
    if (!agreement_ || !key_pair_) {
        ec = crypto_error::not_initialized;
        return false;
    }
    // The agreement object forgets its exchange when it takes a container.
    agreed_ = false;
    try {
        agreement_->import_Container(password, container.data(), container.size());
        key_pair_->import_Container(password, container.data(), container.size());
    } catch (const std::exception&) {
        ec = crypto_error::invalid_password;
        return false;
    }
    return true;
}

std::vector<unsigned char> crypto_service::export_container(const std::wstring& password, std::error_code& ec)
{
    if (!agreement_) {
        ec = crypto_error::not_initialized;
        return {};
    }
    try {
        return agreement_->export_Container(password);
    } catch (const std::exception&) {
        ec = crypto_error::export_container_error;
        return {};
    }
}

std::vector<unsigned char> crypto_service::export_container(const std::wstring& password)
{
    std::error_code ignored;
    return export_container(password, ignored);
}

bool crypto_service::set_additional_private_parameter(const std::vector<unsigned char>& parameter,
                                                      std::error_code& ec)
{
    if (!agreement_) {
        ec = crypto_error::not_initialized;
        return false;
    }
    try {
        agreement_->set_AdditionalPrivateParameter(parameter.data(), parameter.size());
    } catch (const std::exception&) {
        ec = crypto_error::set_private_parameter_error;
        return false;
    }
    return true;
}

std::vector<unsigned char> crypto_service::get_additional_private_parameter() const
{
    if (!agreement_) return {};
    try {
        return agreement_->get_AdditionalPrivateParameter();
    } catch (const std::exception&) {
        return {};
    }
}

bool crypto_service::import_key_material(const std::vector<unsigned char>& material, std::error_code& ec)
{
    return import_key_material(material.data(), material.size(), ec);
}

bool crypto_service::import_key_material(const void* material, std::size_t n, std::error_code& ec)
{
    if (!agreement_) {
        ec = crypto_error::not_initialized;
        return false;
    }
    try {
        const RawMemoryDefault<void> peer(material, n);
        bool flag = false;
        auto own = agreement_->exchange(peer, flag);
        material_ = std::move(own);
        material_flag_ = flag;
        agreed_ = agreed_ || flag;
    } catch (const std::exception&) {
        ec = crypto_error::import_key_material_error;
        return false;
    }
    return true;
}

std::vector<unsigned char> crypto_service::export_key_material() const
{
    if (!material_ || material_->get_Ptr() == nullptr) return {};
    const auto* bytes = static_cast<const unsigned char*>(material_->get_Ptr());
    return std::vector<unsigned char>(bytes, bytes + material_->get_Size());
}

std::vector<unsigned char> crypto_service::get_symmetric_key_container(const std::wstring& name)
{
    if (!agreement_) return {};
    try {
        return agreement_->get_SymmetricKeyContainer(name);
    } catch (const std::exception&) {
        return {};
    }
}

bool crypto_service::create_encryptor(const std::wstring& password, std::error_code& ec)
{
    if (!initialized() || !agreed_) {
        ec = crypto_error::not_initialized;
        return false;
    }
    std::vector<unsigned char> container;
    try {
        container = agreement_->get_SymmetricKeyContainer(password);
    } catch (const std::exception&) {
        ec = crypto_error::export_key_material_error;
        return false;
    }
    std::shared_ptr<SymmetricAlgoritmBase> key;
    try {
        key = factory_->create_SymmetricAlgorithm(L"");
    } catch (const std::exception&) {
        ec = crypto_error::create_symmetric_algorithm_error;
        return false;
    }
    try {
        key->import_Container(password, container.data(), container.size());
    } catch (const std::exception&) {
        ec = crypto_error::invalid_password;
        return false;
    }
    try {
        encryptor_ = key->create_Encrypter();
    } catch (const std::exception&) {
        ec = crypto_error::create_encryptor_error;
        return false;
    }
    return true;
}

std::size_t crypto_service::get_iv_size() const
{
    if (!encryptor_) return 0;
    try {
        return encryptor_->get_IvSize();
    } catch (const std::exception&) {
        return 0;
    }
}

bool crypto_service::set_iv(const std::vector<unsigned char>& iv, std::error_code& ec)
{
    if (!encryptor_) {
        ec = crypto_error::encryptor_not_created;
        return false;
    }
    try {
        encryptor_->set_Iv(iv.data(), iv.size());
    } catch (const std::exception&) {
        ec = crypto_error::set_iv_error;
        return false;
    }
    return true;
}

void crypto_service::set_iv(const std::vector<unsigned char>& iv)
{
    if (!encryptor_) throw std::runtime_error("Encryptor not created");
    encryptor_->set_Iv(iv.data(), iv.size());
}

void crypto_service::set_iv(const void* iv, std::size_t n)
{
    if (!encryptor_) throw std::runtime_error("Cryptographer not created");
    encryptor_->set_Iv(iv, n);
}

std::vector<unsigned char> crypto_service::get_iv() const
{
    if (!encryptor_) throw std::runtime_error("Encryptor not created");
    return encryptor_->get_Iv();
}

std::size_t crypto_service::get_size_for_encrypted_data(std::size_t n, std::error_code& ec) const
{
    if (!encryptor_) {
        ec = crypto_error::encryptor_not_created;
        return 0;
    }
    const std::size_t block = encryptor_->get_BlockSize();
    return (n + block - 1) / block * block;
}

std::size_t crypto_service::get_padding(std::size_t n, std::error_code& ec) const
{
    const std::size_t size = get_size_for_encrypted_data(n, ec);
    return size == 0 ? 0 : size - n;
}

std::vector<unsigned char> crypto_service::encrypt(const std::vector<unsigned char>& data, std::error_code& ec)
{
    if (!encryptor_) {
        ec = crypto_error::encryptor_not_created;
        return {};
    }
    try {
        std::vector<unsigned char> out(get_size_for_encrypted_data(data.size(), ec), 0);
        if (out.empty()) return {};
        encryptor_->encrypt(data.data(), data.size(), out.data());
        return out;
    } catch (const std::exception&) {
        ec = crypto_error::encrypt_failure;
        return {};
    }
}

std::vector<unsigned char> crypto_service::decrypt(const std::vector<unsigned char>& data, std::error_code& ec)
{
    if (!encryptor_) {
        ec = crypto_error::encryptor_not_created;
        return {};
    }
    try {
        std::vector<unsigned char> out(data.size());
        encryptor_->decrypt(data.data(), data.size(), out.data());
        return out;
    } catch (const std::exception&) {
        ec = crypto_error::decrypt_failure;
        return {};
    }
}

std::vector<unsigned char> crypto_service::get_public_key(std::error_code& ec)
{
    try {
        if (!key_pair_ || !key_pair_->has_Key()) {
            ec = crypto_error::not_initialized;
            return {};
        }
        return key_pair_->export_PublicKey(false);
    } catch (const std::exception&) {
        ec = crypto_error::export_public_key_error;
        return {};
    }
}

std::shared_ptr<RandomBase> crypto_service::generator(std::error_code& ec)
{
    if (!factory_) {
        ec = crypto_error::create_random_algorithm_error;
        return nullptr;
    }
    try {
        return factory_->create_Random(L"");
    } catch (const std::exception&) {
        ec = crypto_error::create_random_algorithm_error;
        return nullptr;
    }
}

std::vector<unsigned char> crypto_service::random(std::size_t n, std::error_code& ec)
{
    std::vector<unsigned char> out(n);
    if (!random(out.data(), n, ec)) return {};
    return out;
}

bool crypto_service::random(void* buffer, std::size_t n, std::error_code& ec)
{
    if (buffer == nullptr) return false;
    auto random = generator(ec);
    if (!random) return false;
    try {
        random->generate(buffer, n);
    } catch (const std::exception&) {
        ec = crypto_error::generate_random_error;
        return false;
    }
    return true;
}

std::vector<unsigned char> crypto_service::random(std::size_t n)
{
    std::vector<unsigned char> out(n);
    random(out.data(), n);
    return out;
}

void crypto_service::random(void* buffer, std::size_t n)
{
    if (!factory_) throw std::runtime_error("Crypto object not initialized");
    factory_->create_Random(L"")->generate(buffer, n);
}

std::vector<unsigned char> crypto_service::hash(const std::vector<unsigned char>& data, std::error_code& ec)
{
    return hash(data.data(), data.size(), ec);
}

std::vector<unsigned char> crypto_service::hash(const void* data, std::size_t n, std::error_code& ec)
{
    try {
        if (!factory_) {
            ec = crypto_error::hash_initialize_error;
            return {};
        }
        auto hash = factory_->create_HashAlgorithm(L"");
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

bool crypto_service::initialized() const
{
    if (!agreement_) return false;
    try {
        return agreement_->is_Initialized();
    } catch (const std::exception&) {
        return false;
    }
}

bool crypto_service::reset()
{
    std::error_code ignored;
    return reset(ignored);
}

bool crypto_service::reset(std::error_code& ec)
{
    encryptor_.reset();
    agreed_ = false;
    try {
        if (agreement_) agreement_->reset();
        if (key_pair_) key_pair_->reset();
    } catch (const std::exception&) {
        ec = crypto_error::initialize_error;
        return false;
    }
    return true;
}

void crypto_service::force_reset() noexcept
{
    encryptor_.reset();
    agreed_ = false;
    try {
        if (!factory_) throw std::runtime_error("no factory");
        auto agreement = factory_->create_DiffieHellman(L"");
        agreement->reset();
        // The key object follows the new pair, so the public key handed out
        // is always that of the container this service exports.
        auto key_pair = factory_->create_AsymmetricEncrypter(L"", agreement);
        agreement_ = std::move(agreement);
        key_pair_ = std::move(key_pair);
    } catch (const std::exception&) {
        agreement_.reset();
        key_pair_.reset();
    }
}
