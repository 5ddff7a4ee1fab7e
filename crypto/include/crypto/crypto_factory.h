#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "cryptolib/cryptolib.h"

// A program's handle on one library factory, seeded and checked. Every crypto
// object of the program takes its library objects from it.
class crypto_factory {
public:
    crypto_factory() = default;
    crypto_factory(const crypto_factory&) = default;
    crypto_factory& operator=(const crypto_factory&) = default;
    crypto_factory(crypto_factory&& other) noexcept;
    crypto_factory& operator=(crypto_factory&& other) noexcept;
    ~crypto_factory() = default;

    // A new library factory seeded with the bytes, then checked; false (and no
    // factory) when the library fails.
    bool initialize(const void* seed, std::size_t n);
    bool initialize(const std::vector<unsigned char>& seed);
    // Consumes the seed: it is wiped and emptied whatever the result.
    bool initialize(std::vector<unsigned char>&& seed);

    // True, and the handle marked checked, when the factory hands out a
    // random generator.
    bool check();

    bool is_initialized() const noexcept { return m_factory && m_checked; }
    explicit operator bool() const noexcept { return is_initialized(); }

    const std::shared_ptr<CryptoFactoryDef>& self() const noexcept { return m_factory; }

private:
    std::shared_ptr<CryptoFactoryDef> m_factory;
    bool m_checked = false;
};
