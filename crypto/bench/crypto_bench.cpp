// Prints what the crypto service costs: the key derivation of a password
// container, the crypto of a whole secure-session handshake on each side,
// container export and import, and frame encryption throughput.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "crypto/crypto_service.h"
#include "crypto/init_vector.h"
#include "crypto/key_manager.h"
#include "key_container.h"
#include "primitives.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// Wall time on the steady clock, so everything the callable does, setup included, is counted.
double seconds_of(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each factory is seeded with util::get_init_vector(); a failed initialisation throws, so main
// reports it and returns 1.
crypto_factory fresh_factory()
{
    crypto_factory factory;
    if (!factory.initialize(util::get_init_vector()))
        throw std::runtime_error("factory");
    return factory;
}

void require(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// The output of make_credentials: the user's key container, the parameter read after exporting it,
// and the service's container.
struct Credentials {
    Bytes user_container;
    Bytes user_parameter;
    Bytes service_container;
};

const wchar_t kUserPassword[] = L"user password";
const wchar_t kServicePassword[] = L"0f32badbcb236aad09161b280879ee0268c668260a0b79b548cd61719ea29023";

// One service exports both containers; the reset between the two exports makes the service
// container hold a separate key pair.
Credentials make_credentials()
{
    crypto_factory factory = fresh_factory();
    crypto_service maker;
    std::error_code ec;
    require(maker.initialize(factory, ec), "initialise");
    Credentials c;
    c.user_container = maker.export_container(kUserPassword, ec);
    c.user_parameter = maker.get_additional_private_parameter();
    require(maker.reset(ec), "reset");
    c.service_container = maker.export_container(kServicePassword, ec);
    // ec is checked once here, after the last export.
    require(!ec, "export");
    return c;
}

struct HandshakeTimes {
    double client = 0;
    double server = 0;
};

// One session's crypto in the order the handshake runs it; each side's work
// is timed on its own. The client is a fresh process with its own factory;
// the server keeps its factory from session to session, as the daemon does.
HandshakeTimes handshake(const Credentials& c, const crypto_factory& server_factory)
{
    HandshakeTimes t;
    std::error_code ec;
    crypto_factory client_factory;
    crypto_service client;
    crypto_service server;
    Bytes material;
    Bytes iv;
    t.client += seconds_of([&] {
        require(client_factory.initialize(util::get_init_vector()), "client factory");
        require(client.initialize(client_factory, ec), "client init");
    });
    t.server += seconds_of([&] {
        require(server.initialize(server_factory, ec), "server init");
        require(server.import_container(kServicePassword, c.service_container, ec), "server container");
        require(server.set_additional_private_parameter(c.user_parameter, ec), "parameter");
    });
    t.client += seconds_of([&] {
        require(client.import_container(kUserPassword, c.user_container, ec), "client container");
        // The client opens with a one-byte 0 in place of peer material; what it then exports is
        // the first message to the server.
        require(client.import_key_material(Bytes{0}, ec), "client material");
        material = client.export_key_material();
    });
    // Material passes through the one variable in turn: client to server, the server's reply back,
    // then the client's answer to the server again.
    t.server += seconds_of([&] {
        require(server.import_key_material(material, ec), "server exchange");
        material = server.export_key_material();
    });
    t.client += seconds_of([&] {
        require(client.import_key_material(material, ec), "client exchange");
        material = client.export_key_material();
        // Each side names its encryptor with its own password, yet the round trip at the end
        // requires both sides to hold the same cipher.
        require(client.create_encryptor(kUserPassword, ec), "client cipher");
        // The client draws the IV and the server sets the same bytes, so both sides start from one
        // IV.
        iv = client.random(client.get_iv_size(), ec);
        require(client.set_iv(iv, ec), "client iv");
    });
    t.server += seconds_of([&] {
        require(server.import_key_material(material, ec), "server exchange again");
        require(server.create_encryptor(kServicePassword, ec), "server cipher");
        require(server.set_iv(iv, ec), "server iv");
    });
    const Bytes frame(96, 0x42);
    // The times are returned only if a 96-byte frame encrypted by the client decrypts on the
    // server to the same bytes; otherwise the run stops with this message.
    require(server.decrypt(client.encrypt(frame, ec), ec) == frame, "ciphers do not agree");
    return t;
}

void frame_throughput(std::size_t frame_size, double budget)
{
    crypto_factory factory = fresh_factory();
    crypto_service service;
    crypto_service peer;
    std::error_code ec;
    // A peer that only supplies key material, so that service can complete one exchange and get a
    // cipher; the parameter, name and IV are fixed values because only speed is measured.
    require(peer.initialize(factory, ec) && peer.import_key_material(Bytes{0}, ec), "peer");
    require(service.initialize(factory, ec) && service.set_additional_private_parameter(Bytes(32, 1), ec) &&
                service.import_key_material(peer.export_key_material(), ec) && service.create_encryptor(L"name", ec) &&
                service.set_iv(Bytes(16, 7), ec),
            "cipher");
    const Bytes frame(frame_size, 0x5a);
    Bytes sealed;
    std::size_t rounds = 0;
    // The loop runs until the budget is spent, so enc is at least budget and includes the clock
    // read of every round.
    const double enc = seconds_of([&] {
        const auto start = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - start).count() < budget) {
            sealed = service.encrypt(frame, ec);
            ++rounds;
        }
    });
    // Millions of plain-text bytes per second: 1,000,000 rounds of 64 bytes in 0.5 s give 128
    // MB/s.
    const double enc_mb = static_cast<double>(rounds * frame_size) / enc / 1e6;
    std::size_t drounds = 0;
    const double dec = seconds_of([&] {
        const auto start = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - start).count() < budget) {
            // The same sealed frame is decrypted each round, and its result is discarded.
            service.decrypt(sealed, ec);
            ++drounds;
        }
    });
    // Decryption counts the sealed size, which can exceed the frame size, so the two rates are
    // taken over different byte counts.
    const double dec_mb = static_cast<double>(drounds * sealed.size()) / dec / 1e6;
    std::printf("frame %7zu bytes: encrypt %8.1f MB/s (%9.1f frames/s), decrypt %8.1f MB/s (%9.1f frames/s)\n",
                frame_size, enc_mb, static_cast<double>(rounds) / enc, dec_mb, static_cast<double>(drounds) / dec);
}

}  // namespace

int main()
try {
    // A derivation with the same iteration count the container uses; the password and salt are
    // fixed and the output is discarded.
    const unsigned char password[] = "password";
    const unsigned char salt[16] = {1};
    const double derivation =
        seconds_of([&] { cryptolib::prim::pbkdf2_sha256(password, salt, cryptolib::container::kIterations, 32); });
    std::printf("PBKDF2-HMAC-SHA256, %u iterations: %.1f ms per derivation\n", cryptolib::container::kIterations,
                derivation * 1e3);

    const Credentials c = make_credentials();
    constexpr int kSessions = 5;
    crypto_factory server_factory = fresh_factory();
    HandshakeTimes first;
    HandshakeTimes later;
    // Session 0 is reported alone because its server factory is still fresh; each of the other
    // kSessions - 1 = 4 sessions adds a quarter of its time to the average.
    for (int i = 0; i < kSessions; ++i) {
        const HandshakeTimes t = handshake(c, server_factory);
        if (i == 0) {
            first = t;
        } else {
            later.client += t.client / (kSessions - 1);
            later.server += t.server / (kSessions - 1);
        }
    }
    std::printf("handshake crypto, first session:  client %.1f ms, server %.1f ms, together %.1f ms\n",
                first.client * 1e3, first.server * 1e3, (first.client + first.server) * 1e3);
    std::printf("handshake crypto, later sessions: client %.1f ms, server %.1f ms (server factory reused)\n",
                later.client * 1e3, later.server * 1e3);

    std::error_code ec;
    Bytes container;
    // Export and import use separate fresh factories, so the import does not run on the factory
    // that made the container.
    crypto_factory export_factory = fresh_factory();
    crypto_service exporter;
    require(exporter.initialize(export_factory, ec), "exporter");
    const double pair_export = seconds_of([&] { container = exporter.export_container(L"pw", ec); });
    crypto_factory import_factory = fresh_factory();
    crypto_service importer;
    require(importer.initialize(import_factory, ec), "importer");
    const double pair_import = seconds_of([&] { require(importer.import_container(L"pw", container, ec), "import"); });
    std::printf("key-pair container (%zu bytes): export %.1f ms, import %.1f ms\n", container.size(), pair_export * 1e3,
                pair_import * 1e3);

    key_manager maker;
    // The key manager reuses the exporter's factory, while the opener gets a fresh one.
    require(maker.initialize(export_factory), "key manager");
    const double key_export = seconds_of([&] { container = maker.export_key(L"pw", ec); });
    key_manager opener;
    require(opener.initialize(fresh_factory()), "key manager");
    const double key_import =
        seconds_of([&] { require(!opener.extract_raw_key(L"pw", container, ec).empty(), "open"); });
    std::printf("symmetric container (%zu bytes): export %.1f ms, import %.1f ms\n", container.size(), key_export * 1e3,
                key_import * 1e3);

    // Each frame size gets at least half a second of encryption and half a second of decryption.
    for (std::size_t size : {64u, 4096u, 65536u, 1048576u})
        frame_throughput(size, 0.5);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "crypto_bench: %s\n", e.what());
    return 1;
}
