#pragma once

// Real keys for the tests: a seeded factory and a service key container as
// the workstation initialiser makes them.

#include <gtest/gtest.h>

#include "crypto/crypto_factory.h"
#include "crypto/crypto_service.h"
#include "crypto/init_vector.h"
#include "crypto/randomizer.h"
#include "database/database.h"
#include "database/service_file.h"
#include "test_support.h"

namespace dbtest {

// A factory as each program seeds its own: another process never shares it.
inline crypto_factory make_factory()
{
    crypto_factory factory;
    if (!factory.initialize(util::get_init_vector()))
        throw std::runtime_error("crypto factory not initialised");
    return factory;
}

struct service_keys {
    bytes seed;
    std::wstring password;
    bytes container;

    service_file::credentials credentials() const { return {password, container}; }
};

inline service_keys make_service(const crypto_factory& factory)
{
    service_keys keys;
    std::error_code ec;
    Randomizer randomizer;
    keys.seed.resize(service_file::seed_size);
    if (!randomizer.initialize(factory, ec) || !randomizer.random(keys.seed.data(), keys.seed.size(), ec))
        throw std::runtime_error("no random seed: " + ec.message());
    keys.password = service_file::password(keys.seed);
    crypto_service service;
    if (!service.initialize(factory, ec))
        throw std::runtime_error("service keys: " + ec.message());
    keys.container = service.export_container(keys.password, ec);
    if (keys.container.empty())
        throw std::runtime_error("service container: " + ec.message());
    return keys;
}

// A database opened on the service keys the way the initialiser opens a new
// one: nothing is read from the file.
inline void open_new(Database& database, const crypto_factory& factory, const service_keys& keys)
{
    std::error_code ec;
    ASSERT_TRUE(database.crypto_service().initialize(factory, ec)) << ec.message();
    ASSERT_TRUE(database.crypto_service().import_container(keys.password, keys.container, ec)) << ec.message();
    ASSERT_TRUE(database.create_encryptor(keys.password, ec)) << ec.message();
}

// A database loaded from the file the way the daemon loads it.
inline bool load(Database& database, const crypto_factory& factory, const std::string& path,
                 const service_file::credentials& credentials, std::error_code& ec)
{
    if (!database.crypto_service().initialize(factory, ec))
        return false;
    return database.load(path, credentials, ec);
}

}  // namespace dbtest
