// What the daemon costs, run as root in a sandbox of its own (nothing of
// it stays on the machine): the wall time of an administrator's handshake
// and of an encrypted GetInfo round trip, then for a database of 1,000 and
// of 10,000 users the daemon's start-up time, the time of GetList and the
// daemon's peak resident memory. Times are shown beside an anchor of the
// same run: the handshake beside one GetInfo round trip, start-up and
// GetList beside those of a database holding the administrator alone.
//
// The daemon is the test build (small PBKDF2 count in the key containers),
// as in the whole-system tests: the handshake's derivation is the product's
// only with the product's count, which crypto_bench measures on its own.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "client/dbus_client.h"
#include "daemon_sandbox.h"
#include "foundation/cast.h"
#include "session/bus_names.h"
#include "session/reply.h"
#include "session/system_iface.h"
#include "support/handshake.h"

using clock_type = std::chrono::steady_clock;
namespace sys = dbus_iface::system;
using namespace nrvtest;

namespace {

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The peak resident size of a running process, from its status file.
double peak_mib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

struct figures {
    double start_ms;
    double list_ms;
    double peak;
    bool list_served;
};

// Connects the client and addresses it at the daemon; the credentials are
// the administrator's, for the handshakes the caller times.
credentials reach_as_admin(DbusClient& client, daemon_sandbox& daemon)
{
    std::error_code ec;
    if (!client.connect(DBUS_BUS_SYSTEM, ec))
        throw std::runtime_error("connect: " + ec.message());
    address_server(client, 120000);
    credentials who;
    who.factory = daemon.data().factory();
    who.login = daemon.admin().login;
    return who;
}

// A handshake as the administrator, then the median of five GetList round
// trips; served tells whether GetList answered with the lists.
double list_time(daemon_sandbox& daemon, bool& served)
{
    DbusClient client(dbus::bus::helper);
    const credentials who = reach_as_admin(client, daemon);
    std::error_code ec;
    if (!secure_handshake(client, who, cast::to_wstring(daemon.admin_password()), ec))
        throw std::runtime_error("handshake: " + ec.message());
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        const auto asked = clock_type::now();
        const bytes envelope = client.protocol().context()->request(sys::status::get_list(), {}, ec);
        times.push_back(ms_since(asked));
        if (ec)
            throw std::runtime_error("GetList: " + ec.message());
        served = reply_builder(envelope).status().code() != reply_status_code::failure;
    }
    return median(times);
}

// One daemon on a database of `users` users, in a sandbox of its own child
// process (one sandbox per process, and libdbus reads the bus address once
// per process); the figures come back through a pipe.
figures measure(std::size_t users)
{
    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0)
        throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fd[0]);
        figures out{-1, -1, -1, false};
        try {
            daemon_sandbox daemon;
            daemon.add_users(users);
            const auto start = clock_type::now();
            sandbox_process& run = daemon.start_daemon();
            out.start_ms = ms_since(start);
            out.list_ms = list_time(daemon, out.list_served);
            out.peak = peak_mib(run.pid());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "daemon_bench (%zu users): %s\n", users, e.what());
        }
        const bool sent = ::write(pipe_fd[1], &out, sizeof(out)) == static_cast<ssize_t>(sizeof(out));
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_fd[1]);
    figures out{-1, -1, -1, false};
    if (::read(pipe_fd[0], &out, sizeof(out)) != static_cast<ssize_t>(sizeof(out)))
        out = {-1, -1, -1, false};
    ::close(pipe_fd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return out;
}

// The handshake and GetInfo, on the administrator-only database.
void measure_session()
{
    daemon_sandbox daemon;
    daemon.start_daemon();
    DbusClient client(dbus::bus::helper);
    const credentials who = reach_as_admin(client, daemon);
    std::error_code ec;
    auto& p = client.protocol();
    std::vector<double> handshakes;
    for (int i = 0; i < 20; ++i) {
        const auto start = clock_type::now();
        if (!secure_handshake(client, who, cast::to_wstring(daemon.admin_password()), ec))
            throw std::runtime_error("handshake: " + ec.message());
        handshakes.push_back(ms_since(start));
        if (i + 1 < 20) {
            p.network().set_interface(sys::session::close());
            p.close(true, ec);
        }
    }
    std::vector<double> round_trips;
    for (int i = 0; i < 500; ++i) {
        const auto start = clock_type::now();
        const bytes envelope = p.context()->request(sys::status::get_info(), {}, ec);
        round_trips.push_back(ms_since(start));
        if (ec)
            throw std::runtime_error("GetInfo: " + ec.message());
    }
    const double trip = median(round_trips);
    const double handshake = median(handshakes);
    std::printf("administrator's session on nrvctld (test build), medians\n");
    std::printf("  %-40s %9.3f ms\n", "encrypted GetInfo round trip (anchor)", trip);
    std::printf("  %-40s %9.3f ms  = %7.1f round trips\n", "handshake, Open to SetupComplete", handshake,
                handshake / trip);
}

}  // namespace

int main()
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "daemon_bench: run it as root (it builds a sandbox)\n");
        return 1;
    }
    try {
        const pid_t session = ::fork();
        if (session == 0) {
            try {
                measure_session();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "daemon_bench: %s\n", e.what());
                ::_exit(1);
            }
            std::fflush(stdout);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(session, &status, 0);

        const figures anchor = measure(0);
        std::printf("\nnrvctld (test build) by database size; ratios against the administrator alone\n");
        std::printf("  %-8s %12s %8s %12s %8s %10s\n", "users", "start-up ms", "ratio", "GetList ms", "ratio",
                    "peak MiB");
        for (const std::size_t users : {std::size_t(0), std::size_t(1000), std::size_t(10000)}) {
            const figures f = users == 0 ? anchor : measure(users);
            if (f.start_ms < 0) {
                std::printf("  %-8zu failed\n", users);
                continue;
            }
            if (f.list_served)
                std::printf("  %-8zu %12.1f %8.2f %12.3f %8.2f %10.1f\n", users, f.start_ms,
                            f.start_ms / anchor.start_ms, f.list_ms, f.list_ms / anchor.list_ms, f.peak);
            else
                std::printf("  %-8zu %12.1f %8.2f %12s %8s %10.1f\n", users, f.start_ms, f.start_ms / anchor.start_ms,
                            "not served", "-", f.peak);
        }
        if (!anchor.list_served) {
            std::printf("  (GetList is measured once the daemon serves it; start-up and peak memory are the\n"
                        "   daemon's with the database loaded and nothing asked)\n");
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "daemon_bench: %s\n", e.what());
        return 1;
    }
}
