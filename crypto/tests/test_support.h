#pragma once

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto_error.h"
#include "crypto/crypto_factory.h"
#include "crypto/init_vector.h"

namespace crypto_test {

using Bytes = std::vector<unsigned char>;

inline Bytes from_hex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes bytes_of(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

inline std::error_code code(crypto_error e)
{
    return make_error_code(e);
}

// A factory seeded the way every program seeds its own first.
inline crypto_factory seeded_factory()
{
    crypto_factory factory;
    EXPECT_TRUE(factory.initialize(util::get_init_vector()));
    return factory;
}

// One factory for a whole suite: password derivations are slow by design,
// and the factory remembers the ones it has made.
class FactoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { m_factory = new crypto_factory(seeded_factory()); }
    static void TearDownTestSuite()
    {
        delete m_factory;
        m_factory = nullptr;
    }
    static const crypto_factory& factory() { return *m_factory; }

private:
    static inline crypto_factory* m_factory = nullptr;
};

}  // namespace crypto_test
