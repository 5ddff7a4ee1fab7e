#pragma once

#include <string>
#include <vector>

#include "crypto/crypto_factory.h"

// The files a workstation holds once it has been initialised and a user's
// container has been made, written as the initialiser and the container
// maker of the tools write them, with the database, crypto and records
// libraries. The whole-system tests use them until those programs exist.
//
// A test program that links this links cryptolib_test_kdf too: every key
// container written here then stores a small PBKDF2 count, which the
// product reads like any other.
//
// Every operation throws std::runtime_error on failure, with the step and
// the library's message.
namespace nrvtest {

using byte_vector = std::vector<unsigned char>;

// An administrator: a login of the system and the password of the key
// container made for it.
struct admin_account {
    std::string login;
    std::string password;  // UTF-8, widened as the tools widen it
};

// A user put straight into a database file, as the daemon's Add registers
// one from a container file.
struct registered_user {
    std::string login;
    byte_vector container;  // the container file's bytes
};

// One service key pair with its password seed: the content of "service.bin".
class service_data {
public:
    // A fresh key pair and a fresh seed.
    service_data();

    const byte_vector& seed() const { return m_seed; }
    // The seed's 64 lower-case hexadecimal digits, widened.
    const std::wstring& password() const { return m_password; }
    // The service key container, exported under password().
    const byte_vector& container() const { return m_container; }
    // The public key for which user containers are packed: what the daemon
    // answers to GetPublicKey.
    const byte_vector& public_key() const { return m_public_key; }
    const crypto_factory& factory() const { return m_factory; }

    // "service.bin": the seed, then the container; mode 0600.
    void write_service_file(const std::string& path) const;
    // "database.bin" opened by this service file: the administrator with id
    // 0, as the initialiser makes it, then the users, each as Add registers
    // it (identifiers from 1, the container file as symmetric material);
    // mode 0600.
    void write_database(const std::string& path, const admin_account& admin,
                        const std::vector<registered_user>& users = {}) const;
    // "database.bin" as a save writes it around any plain text: opened by
    // this service file, the digest right, whatever the text holds; mode
    // 0600.
    void write_database_text(const std::string& path, const byte_vector& plain) const;
    // A container file for a user with this password, packed for this
    // service.
    byte_vector make_user_container(const std::string& password) const;

private:
    crypto_factory m_factory;
    byte_vector m_seed;
    std::wstring m_password;
    byte_vector m_container;
    byte_vector m_public_key;
};

// A container file as the key tool writes it (key_helper::make_container):
// the user's key pair and a new disk key under the password, and a keystore
// sealed for public_key. The builder seeds its own factory; the one given is
// not used.
byte_vector make_user_container(const crypto_factory& factory, const std::string& password,
                                const byte_vector& public_key);

}  // namespace nrvtest
