/*
 * Holds the state a factory shares with its objects: one AES-256 CTR-DRBG whose parent is the
 * operating system's entropy source, and a short most-recent-first cache of PBKDF2 results. Random
 * draws and reseeds are serialised by one mutex, the cache and its counter by another, so a long
 * derivation does not hold up random draws. The constructor instantiates both generators and
 * throws if either fails, so every later draw has a working DRBG. A process-wide atomic counts
 * every random byte handed out.
 */
#include "factory_core.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "cryptolib/exception.h"
#include "cryptolib/random_count.h"

namespace cryptolib {

namespace {

constexpr unsigned int kStrength = 256;
constexpr std::size_t kMaxRequest = 1 << 16;  // the CTR-DRBG's largest single request
constexpr char kPersonalisation[] = "nrv crypto factory";

// Lives outside the class, so it sums the draws of every FactoryCore in the process; it is atomic
// because different cores draw under different mutexes.
std::atomic<std::uint64_t> drawn{0};

}  // namespace

std::uint64_t random_bytes_drawn() noexcept
{
    return drawn.load();
}

FactoryCore::Derivation::~Derivation()
{
    foundation::wipe(fingerprint, sizeof(fingerprint));
}

FactoryCore::FactoryCore()
{
    ossl::Rand source(EVP_RAND_fetch(nullptr, "SEED-SRC", nullptr));
    if (!source)
        ossl::fail("entropy source");
    ossl::Rand ctr(EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr));
    if (!ctr)
        ossl::fail("CTR-DRBG");

    // The entropy context has no parent and is instantiated first, because the DRBG created next
    // takes it as its parent.
    m_entropy.reset(EVP_RAND_CTX_new(source.get(), nullptr));
    if (!m_entropy)
        ossl::fail("entropy source");
    ossl::check(EVP_RAND_instantiate(m_entropy.get(), kStrength, 0, nullptr, 0, nullptr), "entropy source");

    m_drbg.reset(EVP_RAND_CTX_new(ctr.get(), m_entropy.get()));
    if (!m_drbg)
        ossl::fail("CTR-DRBG");
    // A writable array because OSSL_PARAM_construct_utf8_string takes a non-const pointer; the
    // size of 0 makes the parameter's length come from the terminating zero.
    char cipher[] = "AES-256-CTR";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
        OSSL_PARAM_construct_end(),
    };
    // The personalisation string is passed without its terminating zero, hence sizeof minus one.
    ossl::check(EVP_RAND_instantiate(m_drbg.get(), kStrength, 0,
                                     reinterpret_cast<const unsigned char*>(kPersonalisation),
                                     sizeof(kPersonalisation) - 1, params),
                "CTR-DRBG instantiate");
}

FactoryCore::~FactoryCore()
{
    // The derivations wipe themselves; the DRBG state is wiped by OpenSSL.
    m_drbg.reset();
    // The DRBG is released before the entropy context it draws from.
    m_entropy.reset();
}

void FactoryCore::add_input(prim::View seed)
{
    std::lock_guard lock(m_rand_mutex);
    // A reseed always pulls fresh entropy from the parent source; the caller's
    // bytes only add to it.
    ossl::check(EVP_RAND_reseed(m_drbg.get(), 0, nullptr, 0, seed.empty() ? nullptr : seed.data(), seed.size()),
                "CTR-DRBG reseed");
}

void FactoryCore::random(void* out, std::size_t n)
{
    // Returning before the null check lets a null buffer with a count of zero through.
    if (n == 0)
        return;
    if (out == nullptr)
        throw InvalidArgumentException("crypto library: null output buffer");
    std::lock_guard lock(m_rand_mutex);
    auto* p = static_cast<unsigned char*>(out);
    while (n != 0) {
        // A long request is split: 150000 bytes become requests of 65536, 65536 and 18928.
        std::size_t chunk = std::min(n, kMaxRequest);
        ossl::check(EVP_RAND_generate(m_drbg.get(), p, chunk, kStrength, 0, nullptr, 0), "CTR-DRBG generate");
        // A chunk is counted only after it was generated; a failure throws from check before the
        // counter moves.
        drawn += chunk;
        p += chunk;
        n -= chunk;
    }
}

Bytes FactoryCore::random(std::size_t n)
{
    Bytes out(n);
    random(out.data(), n);
    return out;
}

secret_bytes FactoryCore::derive_password_key(prim::View password, prim::View salt, std::uint32_t iterations)
{
    // Below kRememberFrom rounds, say 10, the key is computed and counted every time, with no
    // fingerprint taken and no cache entry touched.
    if (iterations < kRememberFrom) {
        {
            std::lock_guard lock(m_cache_mutex);
            ++m_derivations_made;
        }
        return prim::pbkdf2_sha256(password, salt, iterations, prim::kKeySize);
    }
    // The fingerprint is a hash of the length-prefixed inputs, so no two
    // different inputs share one by concatenation.
    secret_bytes input;
    // Each length is written as eight big-endian bytes: a 5-byte password gives 00 00 00 00 00 00
    // 00 05 ahead of its bytes.
    auto put_length = [&input](std::size_t n) {
        for (int shift = 56; shift >= 0; shift -= 8)
            input.push_back(static_cast<unsigned char>(n >> shift));
    };
    put_length(password.size());
    input.insert(input.end(), password.begin(), password.end());
    put_length(salt.size());
    input.insert(input.end(), salt.begin(), salt.end());
    put_length(iterations);
    unsigned char fingerprint[prim::kDigestSize];
    prim::sha256(input, fingerprint);

    {
        std::lock_guard lock(m_cache_mutex);
        // A linear search over at most kRemembered entries; CRYPTO_memcmp compares in time that
        // does not depend on where two fingerprints differ.
        for (auto it = m_derivations.begin(); it != m_derivations.end(); ++it) {
            if (CRYPTO_memcmp(it->fingerprint, fingerprint, sizeof(fingerprint)) == 0) {
                // A hit moves its entry to the front, keeping the order that eviction relies on,
                // and is not counted in m_derivations_made.
                m_derivations.splice(m_derivations.begin(), m_derivations, it);
                foundation::wipe(fingerprint, sizeof(fingerprint));
                return m_derivations.front().key;
            }
        }
    }

    // PBKDF2 runs with no lock held, so other lookups are not held up; two callers that miss on
    // the same inputs each compute the key and each insert an entry.
    secret_bytes key = prim::pbkdf2_sha256(password, salt, iterations, prim::kKeySize);

    std::lock_guard lock(m_cache_mutex);
    ++m_derivations_made;
    Derivation entry;
    std::memcpy(entry.fingerprint, fingerprint, sizeof(fingerprint));
    entry.key = key;
    m_derivations.push_front(std::move(entry));
    // The list never grows past kRemembered; the least recently used entry, at the back, is
    // dropped and its destructor wipes its fingerprint.
    if (m_derivations.size() > kRemembered)
        m_derivations.pop_back();
    foundation::wipe(fingerprint, sizeof(fingerprint));
    return key;
}

std::size_t FactoryCore::derivations_made() const
{
    std::lock_guard lock(m_cache_mutex);
    return m_derivations_made;
}

}  // namespace cryptolib
