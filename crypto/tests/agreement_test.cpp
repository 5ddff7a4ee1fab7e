/*
 * Runs two crypto services, client and server on one factory, through the handshake. It checks
 * that their session keys and ciphers match only when the server holds the user's private
 * parameter. The suite setup makes the user's and the service's containers once and keeps them in
 * static buffers. Each test gets two freshly initialized services, and run() drives the exchange
 * in session order. The tests then cover fresh keys per session, refused key material, calls out
 * of order and the rule that there is no cipher without an agreed key.
 */
#include <functional>

#include <gtest/gtest.h>

#include "crypto/crypto_service.h"
#include "crypto/key_manager.h"
#include "test_support.h"

namespace crypto_test {
namespace {

constexpr wchar_t kUserPassword[] = L"user password";
constexpr wchar_t kServicePassword[] = L"3f1c0a9e service password";

// right passes the user's parameter, wrong a random 32-byte one, and absent sets none.
enum class Parameter { right, wrong, absent };

// The two parties of a secure session, each with its own crypto service, set
// up as the daemon and the session opener set theirs up.
class Handshake : public FactoryTest {
protected:
    static void SetUpTestSuite()
    {
        FactoryTest::SetUpTestSuite();
        crypto_service maker;
        std::error_code ec;
        ASSERT_TRUE(maker.initialize(factory(), ec));
        // The buffers are heap-allocated statics because they are made once per suite and freed in
        // TearDownTestSuite.
        m_user_container = new Bytes(maker.export_container(kUserPassword, ec));
        m_user_parameter = new Bytes(maker.get_additional_private_parameter());
        // reset() sits between the two exports, so the service container is not taken from the
        // same agreement state as the user's.
        ASSERT_TRUE(maker.reset(ec));
        m_service_container = new Bytes(maker.export_container(kServicePassword, ec));
        ASSERT_FALSE(ec);
    }
    static void TearDownTestSuite()
    {
        delete m_user_container;
        delete m_user_parameter;
        delete m_service_container;
        FactoryTest::TearDownTestSuite();
    }

    void SetUp() override
    {
        std::error_code ec;
        ASSERT_TRUE(m_client.initialize(factory(), ec));
        ASSERT_TRUE(m_server.initialize(factory(), ec));
    }

    // The crypto of the handshake, in the order the session runs it: the
    // server's SetAuthData and SetPrivateParameter, then the client's key
    // exchange (a one-byte 0 first, its material sent twice), the cipher on
    // both sides and the client's IV.
    void run(Parameter parameter)
    {
        std::error_code ec;
        // The server's parameter is set after its container has been imported.
        ASSERT_TRUE(m_server.import_container(kServicePassword, *m_service_container, ec));
        if (parameter == Parameter::right) {
            ASSERT_TRUE(m_server.set_additional_private_parameter(*m_user_parameter, ec));
        } else if (parameter == Parameter::wrong) {
            ASSERT_TRUE(m_server.set_additional_private_parameter(m_server.random(32, ec), ec));
        }
        ASSERT_TRUE(m_client.import_container(kUserPassword, *m_user_container, ec));

        // Bytes{0} asks only for the client's own material and agrees nothing.
        ASSERT_TRUE(m_client.import_key_material(Bytes{0}, ec));
        const Bytes client_material = m_client.export_key_material();
        ASSERT_FALSE(client_material.empty());
        ASSERT_TRUE(m_server.import_key_material(client_material, ec));
        const Bytes server_material = m_server.export_key_material();
        // The client now agrees too, and its own material must be unchanged by this second
        // exchange.
        ASSERT_TRUE(m_client.import_key_material(server_material, ec));
        EXPECT_EQ(m_client.export_key_material(), client_material);
        // The client's material is sent a second time, and the server's own material must stay the
        // same.
        ASSERT_TRUE(m_server.import_key_material(m_client.export_key_material(), ec));
        EXPECT_EQ(m_server.export_key_material(), server_material);

        ASSERT_TRUE(m_client.create_encryptor(kUserPassword, ec));
        // The client chooses the IV, sized by its cipher; 16 bytes is asserted.
        const Bytes iv = m_client.random(m_client.get_iv_size(), ec);
        ASSERT_EQ(iv.size(), 16u);
        ASSERT_TRUE(m_client.set_iv(iv, ec));
        // The server builds its cipher only when it does not already report ready.
        if (!m_server.ready()) {
            ASSERT_TRUE(m_server.create_encryptor(kServicePassword, ec));
        }
        ASSERT_TRUE(m_server.set_iv(iv, ec));
        ASSERT_FALSE(ec);
    }

    // The session key as each side holds it, read through the symmetric
    // container that side makes under its own name.
    static Bytes session_key(crypto_service& side, const std::wstring& name)
    {
        // Each side's name is the password of its symmetric container; extract_raw_key opens that
        // container without touching the manager's own key.
        key_manager manager;
        EXPECT_TRUE(manager.initialize(factory()));
        std::error_code ec;
        return manager.extract_raw_key(name, side.get_symmetric_key_container(name), ec);
    }

    static inline Bytes* m_user_container = nullptr;
    static inline Bytes* m_user_parameter = nullptr;
    static inline Bytes* m_service_container = nullptr;
    crypto_service m_client;
    crypto_service m_server;
};

struct ParameterCase {
    const char* name;
    Parameter parameter;
    bool agrees;
};

class HandshakeParameter : public Handshake, public ::testing::WithParamInterface<ParameterCase> {};

TEST_P(HandshakeParameter, AgreesOnlyWithTheUsersParameter)
{
    ASSERT_NO_FATAL_FAILURE(run(GetParam().parameter));
    const Bytes client_key = session_key(m_client, kUserPassword);
    const Bytes server_key = session_key(m_server, kServicePassword);
    // Both keys are 32 bytes long, even in the cases where they differ.
    ASSERT_EQ(client_key.size(), 32u);
    ASSERT_EQ(server_key.size(), 32u);
    EXPECT_EQ(client_key == server_key, GetParam().agrees);

    std::error_code ec;
    // 48 bytes is three whole 16-byte blocks, so the sealed frame keeps the same length.
    const Bytes frame = bytes_of("a request frame of some length, 48 bytes long...");
    const Bytes sealed = m_client.encrypt(frame, ec);
    ASSERT_EQ(sealed.size(), 48u);
    // Decrypting under a different key gives other bytes rather than an error code, so ec stays
    // clear in every case.
    EXPECT_EQ(m_server.decrypt(sealed, ec) == frame, GetParam().agrees);
    EXPECT_FALSE(ec);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandshakeParameter,
                         ::testing::Values(ParameterCase{"right", Parameter::right, true},
                                           ParameterCase{"wrong", Parameter::wrong, false},
                                           ParameterCase{"absent", Parameter::absent, false}),
                         [](const ::testing::TestParamInfo<ParameterCase>& info) { return info.param.name; });

TEST_F(Handshake, CiphersDecryptEachOthersFrames)
{
    ASSERT_NO_FATAL_FAILURE(run(Parameter::right));
    std::error_code ec;
    struct Frame {
        crypto_service* from;
        crypto_service* to;
        std::size_t size;
    };
    // Sizes around one block: 1 and 15 pad to 16, 16 stays 16, 17 pads to 32 and 1000 pads to
    // 1008.
    const Frame frames[] = {{&m_client, &m_server, 1},
                            {&m_server, &m_client, 15},
                            {&m_client, &m_server, 16},
                            {&m_server, &m_client, 17},
                            {&m_client, &m_server, 1000}};
    for (const Frame& f : frames) {
        Bytes plain = f.from->random(f.size, ec);
        const Bytes sealed = f.from->encrypt(plain, ec);
        ASSERT_EQ(sealed.size(), (f.size + 15) / 16 * 16);
        // A short random frame may match its ciphertext's first bytes by
        // chance (1 in 256 for one byte); a whole block never will.
        if (f.size >= 16) {
            EXPECT_NE(Bytes(sealed.begin(), sealed.begin() + static_cast<long>(f.size)), plain);
        }
        // Decryption returns the padded length, so the expected plain text is zero-padded to
        // match.
        plain.resize(sealed.size(), 0);
        EXPECT_EQ(f.to->decrypt(sealed, ec), plain);
    }
    EXPECT_FALSE(ec);
}

TEST_F(Handshake, EverySessionAgreesAFreshKey)
{
    ASSERT_NO_FATAL_FAILURE(run(Parameter::right));
    const Bytes first = session_key(m_client, kUserPassword);
    const Bytes first_material = m_client.export_key_material();

    // What a closed session does before the next: reset both sides, and the
    // server sets up its crypto again from the factory.
    std::error_code ec;
    // Only the client is reset; the server is initialized again, which builds new agreement
    // objects from the factory.
    ASSERT_TRUE(m_client.reset(ec));
    ASSERT_TRUE(m_server.initialize(factory(), ec));
    ASSERT_NO_FATAL_FAILURE(run(Parameter::right));
    const Bytes second = session_key(m_client, kUserPassword);
    EXPECT_EQ(second, session_key(m_server, kServicePassword));
    // Both the session key and the client's own material must differ from those of the first
    // session.
    EXPECT_NE(second, first);
    EXPECT_NE(m_client.export_key_material(), first_material);
}

struct MaterialCase {
    const char* name;
    Bytes material;
};

class BadKeyMaterial : public Handshake, public ::testing::WithParamInterface<MaterialCase> {};

// A refused import reports import_key_material_error and leaves the own material from the earlier
// request in place.
TEST_P(BadKeyMaterial, IsRefusedAndKeepsTheState)
{
    std::error_code ec;
    ASSERT_TRUE(m_client.import_container(kUserPassword, *m_user_container, ec));
    ASSERT_TRUE(m_client.import_key_material(Bytes{0}, ec));
    const Bytes own = m_client.export_key_material();
    EXPECT_FALSE(m_client.import_key_material(GetParam().material, ec));
    EXPECT_EQ(ec, code(crypto_error::import_key_material_error));
    EXPECT_EQ(m_client.export_key_material(), own);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadKeyMaterial,
    ::testing::Values(MaterialCase{"empty", {}}, MaterialCase{"one_byte_not_zero", {1}},
                      MaterialCase{"two_zero_bytes", {0, 0}}, MaterialCase{"short", Bytes(31, 7)},
                      MaterialCase{"long", Bytes(33, 7)},
                      // Points of small order give an all-zero shared secret.
                      MaterialCase{"zero_point", Bytes(32, 0)},
                      MaterialCase{"order_one_point",
                                   from_hex("0100000000000000000000000000000000000000000000000000000000000000")}),
    [](const ::testing::TestParamInfo<MaterialCase>& info) { return info.param.name; });

TEST_F(Handshake, StepsOutOfOrderReportCodes)
{
    std::error_code ec;
    // A default-constructed service has no factory and no agreement, so each step reports
    // not_initialized.
    crypto_service empty;
    EXPECT_FALSE(empty.initialized());
    EXPECT_FALSE(empty.ready());
    EXPECT_TRUE(empty.export_key_material().empty());
    EXPECT_FALSE(empty.create_encryptor(kUserPassword, ec));
    EXPECT_EQ(ec, code(crypto_error::not_initialized));
    ec.clear();
    EXPECT_FALSE(empty.import_key_material(Bytes{0}, ec));
    EXPECT_EQ(ec, code(crypto_error::not_initialized));
    ec.clear();
    EXPECT_FALSE(empty.import_container(kUserPassword, *m_user_container, ec));
    EXPECT_EQ(ec, code(crypto_error::not_initialized));

    ec.clear();
    // An empty parameter is refused even on an initialized server.
    EXPECT_FALSE(m_server.set_additional_private_parameter(Bytes(), ec));
    EXPECT_EQ(ec, code(crypto_error::set_private_parameter_error));
}

// Without an agreed key the key-agreement object would give a key of its
// container alone: on the server, whose container is the service's, that is
// the database key itself (and the same in every such session). A client that
// skips the exchange must get no cipher at all.
TEST_F(Handshake, SessionCipherOnlyFromAnAgreedKey)
{
    struct Case {
        const char* name;
        std::function<void()> steps;
    };
    // Each case leaves the server with its container imported but with no standing agreement,
    // since import_container, reset and force_reset all clear m_agreed.
    const Case cases[] = {
        {"no exchange", [] {}},
        {"only the request for the own material",
         [this] {
             std::error_code ec;
             ASSERT_TRUE(m_server.import_key_material(Bytes{0}, ec));
         }},
        {"agreed, then reset",
         [this] {
             std::error_code ec;
             ASSERT_TRUE(m_server.import_key_material(m_client.export_key_material(), ec));
             ASSERT_TRUE(m_server.reset(ec));
             ASSERT_TRUE(m_server.import_container(kServicePassword, *m_service_container, ec));
         }},
        {"agreed, then the container imported again",
         [this] {
             std::error_code ec;
             ASSERT_TRUE(m_server.import_key_material(m_client.export_key_material(), ec));
             ASSERT_TRUE(m_server.import_container(kServicePassword, *m_service_container, ec));
         }},
        {"agreed, then a forced reset",
         [this] {
             std::error_code ec;
             ASSERT_TRUE(m_server.import_key_material(m_client.export_key_material(), ec));
             m_server.force_reset();
             ASSERT_TRUE(m_server.import_container(kServicePassword, *m_service_container, ec));
         }},
    };
    std::error_code ec;
    // The client asks for its own material only once, so the same material is offered in every
    // case.
    ASSERT_TRUE(m_client.import_container(kUserPassword, *m_user_container, ec));
    ASSERT_TRUE(m_client.import_key_material(Bytes{0}, ec));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly initialized server.
        ASSERT_TRUE(m_server.initialize(factory(), ec));
        ASSERT_TRUE(m_server.import_container(kServicePassword, *m_service_container, ec));
        ASSERT_NO_FATAL_FAILURE(c.steps());
        ec.clear();
        EXPECT_FALSE(m_server.create_encryptor(kServicePassword, ec));
        EXPECT_EQ(ec, code(crypto_error::not_initialized));
        EXPECT_FALSE(m_server.ready());
    }

    // With the peer's material the same server gets its cipher.
    ec.clear();
    // The server still holds the container imported in the last case; this exchange sets the
    // agreement, and the cipher follows.
    ASSERT_TRUE(m_server.import_key_material(m_client.export_key_material(), ec));
    EXPECT_TRUE(m_server.create_encryptor(kServicePassword, ec)) << ec.message();
}

}  // namespace
}  // namespace crypto_test
