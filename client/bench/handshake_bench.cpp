// Prints what the secure session costs on a private system bus: the wall
// time of the whole handshake (Open to SetupComplete) and the round trip of
// an encrypted request and its encrypted answer, with a small and a larger
// payload. The server runs in a child process, as the daemon would.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "client/dbus_client.h"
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
    std::printf("%-44s min %8.1f  median %8.1f  p95 %8.1f  mean %8.1f %s\n", what, f.min, f.median, f.p95, f.mean,
                unit);
}

double since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

}  // namespace

int main()
{
    try {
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

        constexpr int handshakes = 40;
        std::vector<double> handshake_us;
        for (int i = 0; i < handshakes; ++i) {
            const auto start = clock_type::now();
            if (!nrvtest::secure_handshake(client, cred, cred.user_password, ec)) {
                std::fprintf(stderr, "handshake: %s\n", ec.message().c_str());
                return 1;
            }
            handshake_us.push_back(since(start));
            if (i + 1 < handshakes) {
                p.network().set_interface(sys::session::close());
                p.close(true, ec);
            }
        }
        std::printf("secure session on a private system bus (%d handshakes)\n", handshakes);
        print("handshake, Open to SetupComplete", summarise(handshake_us), "us");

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
