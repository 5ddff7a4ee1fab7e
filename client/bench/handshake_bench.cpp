// Prints what the secure session costs on a private system bus: the wall
// time of the whole handshake (Open to SetupComplete) against one password
// derivation of the library's count, and the round trip of an encrypted
// request and its encrypted answer, with a small and a larger payload. The
// server runs in a child process and keeps one factory, as the daemon does.
//
// Each session's client starts from a fresh factory, as a tool that has just
// started: a shared factory would remember the derivation of the client's own
// container after the first session and hide what every real session pays.
// That import is the one derivation of a handshake that protects anything, so
// the derivation, computed directly with OpenSSL in the same round as the
// handshake, is the anchor the handshake is compared with.
//
// Usage: session_handshake_bench [sessions]   (default 12)
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "client/dbus_client.h"
#include "crypto/init_vector.h"
#include "key_container.h"
#include "session/bus_names.h"
#include "session/reply.h"
#include "session/system_iface.h"
#include "support/handshake.h"
#include "support/private_bus.h"
#include "support/test_server.h"

using clock_type = std::chrono::steady_clock;
namespace sys = dbus_iface::system;

namespace {

struct figures {
    double min, median, p95, mean;
};

figures summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v)
        sum += x;
    return {v.front(), v[v.size() / 2], v[v.size() * 95 / 100], sum / static_cast<double>(v.size())};
}

void print(const char* what, const figures& f, const char* unit)
{
    std::printf("%-44s min %9.1f  median %9.1f  p95 %9.1f  mean %9.1f %s\n", what, f.min, f.median, f.p95, f.mean,
                unit);
}

double since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

// One PBKDF2-HMAC-SHA256 derivation of the count the library writes into
// stored containers, straight through OpenSSL.
double one_derivation_us()
{
    const char password[] = "user password";
    const unsigned char salt[16] = {1, 2, 3};
    unsigned char key[32];
    const auto start = clock_type::now();
    if (PKCS5_PBKDF2_HMAC(password, sizeof(password) - 1, salt, sizeof(salt),
                          static_cast<int>(cryptolib::container::kIterations), EVP_sha256(), sizeof(key), key) != 1) {
        std::fprintf(stderr, "PBKDF2 failed\n");
        std::exit(1);
    }
    return since(start);
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
        nrvtest::system_bus();
        nrvtest::test_server server;
        const auto& cred = nrvtest::credentials::get();
        DbusClient client(misc::get_server_bus_name());
        std::error_code ec;
        if (!client.connect(DBUS_BUS_SYSTEM, ec)) {
            std::fprintf(stderr, "connect: %s\n", ec.message().c_str());
            return 1;
        }
        nrvtest::address_server(client, 60000);
        auto& p = client.protocol();

        // Rounds alternate the anchor and the handshake, so that a drift of
        // the machine's speed weighs on both alike.
        std::vector<double> derivation_us;
        std::vector<double> handshake_us;
        std::vector<double> ratio;
        for (int i = 0; i < sessions; ++i) {
            derivation_us.push_back(one_derivation_us());
            const auto start = clock_type::now();
            crypto_factory fresh;
            if (!fresh.initialize(util::get_init_vector())) {
                std::fprintf(stderr, "crypto factory\n");
                return 1;
            }
            if (!nrvtest::secure_handshake(client, fresh, cred, cred.user_password, ec)) {
                std::fprintf(stderr, "handshake: %s\n", ec.message().c_str());
                return 1;
            }
            handshake_us.push_back(since(start));
            ratio.push_back(handshake_us.back() / derivation_us.back());
            if (i + 1 < sessions) {
                p.network().set_interface(sys::session::close());
                p.close(true, ec);
            }
        }
        std::printf("secure session on a private system bus (%d sessions, a fresh client factory each)\n", sessions);
        std::printf("anchor: one PBKDF2-HMAC-SHA256 derivation of %u rounds, OpenSSL directly, in the same rounds\n",
                    cryptolib::container::kIterations);
        print("one derivation (anchor)", summarise(derivation_us), "us");
        print("handshake, Open to SetupComplete", summarise(handshake_us), "us");
        const figures r = summarise(ratio);
        std::printf("%-44s min %9.2f  median %9.2f  p95 %9.2f  (x one derivation)\n",
                    "handshake / derivation, per round", r.min, r.median, r.p95);

        for (std::size_t size : {64u, 4096u}) {
            const bytes payload(size, 0x5A);
            std::vector<double> rtt;
            for (int i = 0; i < 2000; ++i) {
                const auto start = clock_type::now();
                const bytes envelope = p.context()->request(sys::status::get_info(), payload, ec);
                rtt.push_back(since(start));
                if (ec || reply_builder(envelope).buffer().size() != size + 5) {
                    std::fprintf(stderr, "request: %s\n", ec.message().c_str());
                    return 1;
                }
            }
            char what[64];
            std::snprintf(what, sizeof(what), "encrypted request round trip, %zu bytes", size);
            print(what, summarise(rtt), "us");
        }
        p.network().set_interface(sys::session::close());
        p.close(false, ec);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 1;
    }
}
