// What opening a session and going through the proxy cost, run as root in
// the whole-system fixture (nothing of it stays on the machine): the wall
// time of nrvopen from its start to "Success" for a user and for an
// administrator (handshake, profile, detaching and the proxy's start-up
// until it serves), and the round trip of a GetInfo through the proxy
// beside the same request sent straight to the daemon, and of a GetType
// that the proxy answers itself. Every round trip goes through the same
// test client, so its own cost is in each; the ratios show what the proxy
// adds.
//
// The programs are the test builds (small PBKDF2 count in the key
// containers), as in the whole-system tests.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client/session_iface.h"
#include "session/system_iface.h"
#include "support/workstation.h"

using clock_type = std::chrono::steady_clock;
using namespace nrvtest;

namespace {

constexpr int openings = 3;
constexpr int round_trips = 50;

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// nrvopen with the password given, until the starting process has reported
// "Success"; the proxy is stopped again after each run.
double opening_ms(workstation& ws, const account& who, const std::string& password)
{
    std::vector<double> times;
    for (int i = 0; i < openings; ++i) {
        const auto start = clock_type::now();
        sandbox_process& opener = ws.run_open(who, {"-p", password});
        if (opener.wait(120000) != 0)
            throw std::runtime_error("nrvopen failed: " + opener.err());
        times.push_back(ms_since(start));
        sandbox_process& proxy = ws.proxy_of(who);
        proxy.signal(SIGTERM);
        if (!ws.proxy_gone(who, proxy))
            throw std::runtime_error("the proxy did not stop");
    }
    return median(times);
}

template <typename Call>
double round_trip_ms(Call call)
{
    std::vector<double> times;
    for (int i = 0; i < round_trips; ++i) {
        const auto start = clock_type::now();
        if (!call())
            throw std::runtime_error("GetInfo failed");
        times.push_back(ms_since(start));
    }
    return median(times);
}

}  // namespace

int main()
{
    try {
        workstation ws;
        const account alice = ws.add_user("alice", "alice secret");
        const double user_ms = opening_ms(ws, alice, "alice secret");
        const double admin_ms = opening_ms(ws, ws.admin(), ws.admin_password());
        std::printf("nrvopen to \"Success\", median of %d:\n", openings);
        std::printf("  user           %8.1f ms\n", user_ms);
        std::printf("  administrator  %8.1f ms\n", admin_ms);

        sandbox_process& opener = ws.run_open(alice, {"-p", "alice secret"});
        if (opener.wait(120000) != 0)
            throw std::runtime_error("nrvopen failed: " + opener.err());
        test_client through = ws.proxy_client(alice);
        if (!through.open().ok)
            throw std::runtime_error("Start failed");
        test_client direct = ws.sandbox().start_client(alice);
        if (!direct.handshake(alice.login, "alice secret").ok)
            throw std::runtime_error("handshake failed");
        const double proxied = round_trip_ms([&] { return through.call(dbus_iface::session::status::get_info()).ok; });
        const double straight = round_trip_ms([&] { return direct.call(dbus_iface::system::status::get_info()).ok; });
        const double local = round_trip_ms([&] { return through.call(dbus_iface::session::info::get_type()).ok; });
        std::printf("Round trips, median of %d:\n", round_trips);
        std::printf("  GetInfo straight to the daemon      %8.3f ms (1.00)\n", straight);
        std::printf("  GetInfo through the proxy           %8.3f ms (%.2f)\n", proxied, proxied / straight);
        std::printf("  GetType, answered by the proxy      %8.3f ms (%.2f)\n", local, local / straight);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nrvopen_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
