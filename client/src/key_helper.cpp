/*
 * Builds the key container for a new user. The crypto service's container is exported under the
 * password. A new disk key is made under the same password, and its raw key is read back from that
 * container. The service's private parameter is added. The datastore is then packed so that it is
 * sealed for the daemon's public key. Every step reports through ec, and failed() gives a fallback
 * code when a step gave no result but left ec clear.
 */
#include "client/key_helper.h"

#include "crypto/asymmetric_encryptor.h"
#include "crypto/crypto_error.h"
#include "crypto/crypto_factory.h"
#include "crypto/crypto_service.h"
#include "crypto/init_vector.h"
#include "crypto/key_manager.h"
#include "database/datastore.h"
#include "foundation/secret.h"

namespace key_helper {

namespace {

// The new user's disk key under the password.
std::vector<unsigned char> get_symmetric_container(const crypto_factory& factory, const std::wstring& password,
                                                   std::error_code& ec)
{
    // Each helper builds its own key manager from the caller's factory.
    key_manager keys;
    if (!keys.initialize(factory)) {
        ec = make_error_code(crypto_error::key_manager_not_initialized);
        return {};
    }
    return keys.export_key(password, ec);
}

// The raw disk key, read back from its container as the daemon will.
std::vector<unsigned char> extract_key(const crypto_factory& factory, const std::wstring& password,
                                       const std::vector<unsigned char>& container, std::error_code& ec)
{
    key_manager keys;
    if (!keys.initialize(factory)) {
        ec = make_error_code(crypto_error::key_manager_not_initialized);
        return {};
    }
    return keys.extract_raw_key(password, container, ec);
}

// An encryptor that seals for the daemon's public key; on failure an empty
// one, which the packing then refuses.
asymmetric_encryptor create_encryptor(const crypto_factory& factory, const std::vector<unsigned char>& public_key,
                                      std::error_code& ec)
{
    asymmetric_encryptor cipher;
    // The public key is imported only once initialization has worked; if either step fails, ec
    // keeps its reason.
    if (!cipher.initialize(factory, ec) || !cipher.import_public_key(public_key, ec))
        return {};
    return cipher;
}

std::vector<unsigned char> failed(std::error_code& ec, crypto_error fallback)
{
    // The step's own error is kept when it set one. For example, an empty export with ec clear
    // becomes export_container_error.
    if (!ec)
        ec = make_error_code(fallback);
    return {};
}

}  // namespace

std::vector<unsigned char> make_container(const std::wstring& password, const std::vector<unsigned char>& public_key,
                                          std::error_code& ec)
{
    // Each step is judged by the code it leaves, so it starts cleared.
    ec.clear();
    crypto_factory factory;
    if (!factory.initialize(util::get_init_vector()))
        return failed(ec, crypto_error::factory_not_initialized);
    crypto_service service;
    if (!service.initialize(factory, ec))
        return failed(ec, crypto_error::initialize_error);

    Container::Datastore store;
    store.service.key_container = service.export_container(password, ec);
    // Both tests are needed, because a step can give an empty result without setting ec.
    if (ec || store.service.key_container.empty())
        return failed(ec, crypto_error::export_container_error);
    store.service.symmetric_container = get_symmetric_container(factory, password, ec);
    if (ec || store.service.symmetric_container.empty())
        return failed(ec, crypto_error::export_key_material_error);
    // The raw key comes from the container made just above, so the keystore and the service halves
    // hold the same key.
    store.keystore.key_material = extract_key(factory, password, store.service.symmetric_container, ec);
    if (ec || store.keystore.key_material.empty())
        return failed(ec, crypto_error::export_key_material_error);
    store.keystore.parameter = service.get_additional_private_parameter();

    asymmetric_encryptor cipher = create_encryptor(factory, public_key, ec);
    std::vector<unsigned char> packed = store.pack(cipher, ec);
    // An empty pack is the only failure test here. It reports the encryptor's or the pack's error
    // if either set one, else encryptor_not_created.
    if (packed.empty())
        return failed(ec, crypto_error::encryptor_not_created);
    return packed;
}

}  // namespace key_helper
