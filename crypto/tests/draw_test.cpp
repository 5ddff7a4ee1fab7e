// Where the crypto layer's random bytes come from: every key, IV, salt and
// nonce is drawn from the factory's generator (a CTR-DRBG over the system's
// seed source, fed what the program seeded it with), never from another
// generator. Each operation below needs exactly so many fresh bytes, worked
// out from what it makes; the factory's generator must have handed out
// exactly those.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "crypto/asymmetric_encryptor.h"
#include "cryptolib/random_count.h"
#include "test_support.h"

namespace crypto_test {
namespace {

// A key container's salt (16), GCM nonce (12) and serial number (8).
constexpr std::uint64_t container_draws = 16 + 12 + 8;
constexpr std::uint64_t key = 32;
constexpr std::uint64_t x25519_key = 32;
constexpr std::uint64_t iv = 16;

class Draws : public FactoryTest {};

TEST_F(Draws, EveryKeyIvSaltAndNonceComesFromTheFactorysGenerator)
{
    CryptoFactoryDef& library = *factory().self();
    auto symmetric = library.create_SymmetricAlgorithm(L"");
    auto pair = library.create_AsymmetricEncrypter(L"");
    auto agreement = library.create_DiffieHellman(L"");
    auto random = library.create_Random(L"");
    asymmetric_encryptor sender;
    std::error_code ec;

    struct row {
        const char* what;
        std::function<void()> run;
        std::uint64_t drawn;
    };
    const row rows[] = {
        {"a symmetric key", [&] { symmetric->generate_Key(); }, key},
        {"a symmetric key's container", [&] { symmetric->export_Container(L"secret"); }, container_draws},
        {"a key pair for key transport", [&] { pair->reset(); }, x25519_key},
        {"a key wrapped for a public key (its ephemeral key)", [&] { symmetric->export_Wrapped(*pair); }, x25519_key},
        {"a key agreement's long-term and exchange keys", [&] { agreement->reset(); }, 2 * x25519_key},
        {"its container, with its first additional private parameter", [&] { agreement->export_Container(L"secret"); },
         key + container_draws},
        {"its symmetric key container", [&] { agreement->get_SymmetricKeyContainer(L"name"); }, container_draws},
        {"the encryptor of a sender: its key pair and its data key",
         [&] { EXPECT_TRUE(sender.initialize(factory(), ec)) << ec.message(); }, x25519_key + key},
        {"the sender's IV", [&] { EXPECT_EQ(sender.make_iv(ec).size(), iv) << ec.message(); }, iv},
        {"the sender's wrapped data key",
         [&] { EXPECT_FALSE(sender.prepare_encrypt(Bytes(iv, 0x3c), ec).empty()) << ec.message(); }, x25519_key},
        {"bytes asked of the generator",
         [&] {
             unsigned char buffer[100];
             random->generate(buffer, sizeof(buffer));
         },
         100},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::uint64_t before = cryptolib::random_bytes_drawn();
        r.run();
        EXPECT_EQ(cryptolib::random_bytes_drawn() - before, r.drawn);
    }
}

}  // namespace
}  // namespace crypto_test
