#pragma once

#include <system_error>
#include <vector>

class asymmetric_encryptor;

namespace Container {

// The secret part of a packed key container: the user's disk key and the
// additional private parameter of the user's key-agreement object. It only
// ever travels encrypted for the daemon's key pair.
class Keystore {
public:
    std::vector<unsigned char> key_material;
    std::vector<unsigned char> parameter;

    Keystore() = default;
    Keystore(Keystore&& other) noexcept;
    Keystore& operator=(Keystore&& other) noexcept;
    ~Keystore();

    std::vector<unsigned char> serialize() const;
    void deserialize(const std::vector<unsigned char>& data);
    explicit operator bool() const { return !key_material.empty() && !parameter.empty(); }
};

// A packed key container: the whole content of a container file, with which an
// administrator registers a user.
class Datastore {
public:
    // Key transport of this container: a fresh symmetric key wrapped for the
    // daemon's public key, and the IV the keystore was encrypted under.
    struct Ephemeral {
        std::vector<unsigned char> iv;
        std::vector<unsigned char> wrapped_key;

        Ephemeral() = default;
        Ephemeral(Ephemeral&& other) noexcept;
        Ephemeral& operator=(Ephemeral&& other) noexcept;
    };

    // The parts that the user's password opens.
    struct Service {
        std::vector<unsigned char> key_container;
        std::vector<unsigned char> symmetric_container;

        Service() = default;
        Service(Service&& other) noexcept;
        Service& operator=(Service&& other) noexcept;
    };

    Ephemeral ephemeral;
    Service service;
    Keystore keystore;

    // Packs for the public key the encryptor holds; empty on failure.
    std::vector<unsigned char> pack(asymmetric_encryptor& cipher, std::error_code& ec);
    std::vector<unsigned char> pack(asymmetric_encryptor& cipher);
    // Opens a packed container with the daemon's key pair. Malformed bytes give
    // "Decrypt failure", a key pair the container was not packed for gives
    // "Encryptor not created"; nothing throws.
    bool unpack(asymmetric_encryptor& cipher, const std::vector<unsigned char>& packed, std::error_code& ec);
    // Reads the service part only; false unless the bytes hold exactly five items.
    bool unpack(const std::vector<unsigned char>& packed) { return try_deserialize(packed); }

    std::vector<unsigned char> serialize(std::vector<unsigned char>&& sealed_keystore) const;
    // Fills the service and ephemeral parts; returns the sealed keystore.
    std::vector<unsigned char> deserialize(const std::vector<unsigned char>& packed);
    bool try_deserialize(const std::vector<unsigned char>& packed);
};

}  // namespace Container
