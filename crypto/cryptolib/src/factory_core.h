#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "bytes.h"
#include "ossl.h"
#include "primitives.h"

namespace cryptolib {

// What one factory shares with every object it creates: its random generator
// and the password derivations it has made.
class FactoryCore {
public:
    FactoryCore();
    ~FactoryCore();
    FactoryCore(const FactoryCore&) = delete;
    FactoryCore& operator=(const FactoryCore&) = delete;

    // Reseeds from the operating system and mixes the bytes in as additional input.
    void add_input(prim::View seed);
    void random(void* out, std::size_t n);
    Bytes random(std::size_t n);

    // PBKDF2-HMAC-SHA256 to a 32-byte key. A handshake opens a container with
    // one object and the same bytes with another, and makes a symmetric
    // container that another object opens at once; the factory remembers its
    // last few derivations so that none of them is paid for twice.
    secret_bytes derive_password_key(prim::View password, prim::View salt, std::uint32_t iterations);
    // How many derivations were computed rather than remembered: what a
    // crafted container costs its reader, without timing anything.
    std::size_t derivations_made() const;

private:
    struct Derivation {
        Derivation() = default;
        Derivation(Derivation&&) = default;
        ~Derivation();
        unsigned char fingerprint[prim::kDigestSize] = {};  // SHA-256 over password, salt and count
        secret_bytes key;
    };
    static constexpr std::size_t kRemembered = 8;
    // A derivation of fewer rounds costs about what the fingerprint that would
    // find it again costs (the containers opened where they are made have
    // one): it is not remembered, and pushes out none worth remembering.
    static constexpr std::uint32_t kRememberFrom = 64;

    std::mutex m_rand_mutex;
    ossl::RandCtx m_entropy;  // the operating system's source
    ossl::RandCtx m_drbg;     // CTR-DRBG (AES-256) over it

    mutable std::mutex m_cache_mutex;
    std::list<Derivation> m_derivations;  // most recent first
    std::size_t m_derivations_made = 0;
};

}  // namespace cryptolib
