#pragma once

#include <cstddef>
#include <memory>
#include <system_error>
#include <vector>

#include "crypto/crypto_factory.h"

// Random bytes from a library random generator.
class Randomizer {
public:
    bool initialize(const crypto_factory& factory, std::error_code& ec);
    // From a private factory seeded with the bytes.
    bool initialize(const std::vector<unsigned char>& seed, std::error_code& ec);

    // Fills n bytes; a null buffer is refused without a code.
    bool random(void* buffer, std::size_t n, std::error_code& ec);

    bool is_initialized() const noexcept { return static_cast<bool>(m_random); }
    const std::shared_ptr<RandomBase>& self() const noexcept { return m_random; }

private:
    std::shared_ptr<RandomBase> m_random;
};
