// The daemon's resident memory under a bounded flood from a local account
// that is not registered, run as root in a sandbox of its own (its bus is
// the sandbox's private one; nothing of it stays on the machine).
//
// Each round, as that account, on connections of its own:
//   - 400 half-finished handshakes: Open and GetContainer on 200 connections
//     held at once, twice, each connection then leaving without Close;
//   - 24 frames of 8 MiB: GetContainer with an 8 MiB login, and 8 MiB of
//     bytes that are no frame, one at a time; then 8 MiB of such bytes from
//     8 connections at once;
//   - 2,000 Open/Close pairs on 10 connections.
// After each round, once the daemon has answered a probe (so it has seen
// every departure), its resident size is printed beside the baseline taken
// before the first round. The rounds run twice: on glibc's malloc as it
// comes, and with its thresholds fixed (GLIBC_TUNABLES: mmap and trim at
// 128 KiB), where freed large buffers go back to the system at once. Growth
// that stays in the first run and not in the second is the allocator's;
// growth in both from round to round would be state the daemon keeps.
//
// Every loop is bounded by its count and by a deadline per round.
#include <dbus/dbus.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/remote_call.h"
#include "client/transfer_client.h"
#include "daemon_sandbox.h"
#include "session/bus_names.h"
#include "session/system_iface.h"

using clock_type = std::chrono::steady_clock;
namespace sys = dbus_iface::system;
using namespace nrvtest;

namespace {

constexpr int rounds = 5;
constexpr int held_connections = 200;
constexpr int handshake_batches = 2;
constexpr int big_frames = 8;
constexpr std::size_t big_frame_size = 8u << 20;
constexpr int pair_connections = 10;
constexpr int pairs_per_connection = 200;
constexpr auto round_deadline = std::chrono::seconds(180);
constexpr int reply_timeout_ms = 20000;

// A field of the process's status file, in MiB; -1 when absent.
double status_mib(pid_t pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(key.size())) / 1024.0;
    return -1;
}

// A connection of its own to the system bus (the sandbox's) and a plain
// transfer session addressed at the daemon over it.
class peer {
public:
    peer()
    {
        DBusError error;
        dbus_error_init(&error);
        const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        m_connection = address != nullptr ? dbus_connection_open_private(address, &error) : nullptr;
        if (m_connection != nullptr && !dbus_bus_register(m_connection, &error)) {
            dbus_connection_close(m_connection);
            dbus_connection_unref(m_connection);
            m_connection = nullptr;
        }
        dbus_error_free(&error);
        if (m_connection == nullptr)
            return;
        dbus_connection_set_exit_on_disconnect(m_connection, FALSE);
        m_protocol.network().set_connection(m_connection);
        m_protocol.network().set_destination(dbus::bus::server);
        m_protocol.network().set_timeout(reply_timeout_ms);
    }
    ~peer()
    {
        if (m_connection == nullptr)
            return;
        m_protocol.network().set_connection(nullptr);
        dbus_connection_close(m_connection);
        dbus_connection_unref(m_connection);
    }
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;

    bool connected() const { return m_connection != nullptr; }
    transfer_client& protocol() { return m_protocol; }

    bool open()
    {
        std::error_code ec;
        m_protocol.network().set_interface(sys::session::open());
        return m_protocol.open(false, ec);
    }
    bool close()
    {
        std::error_code ec;
        m_protocol.network().set_interface(sys::session::close());
        return m_protocol.close(true, ec);
    }
    bool ask_container(const bytes& login)
    {
        std::error_code ec;
        remote::call(m_protocol, sys::user_manage::common::get_container(), login, ec);
        return !ec || remote::is_remote_error(ec);
    }
    bool send_raw(const bytes& data)
    {
        std::error_code ec;
        m_protocol.network().set_interface(sys::user_manage::common::get_container());
        return m_protocol.network().request(data, ec);
    }
    // The same without waiting: it joins the daemon's queue.
    bool post_raw(const bytes& data)
    {
        std::error_code ec;
        m_protocol.network().set_interface(sys::user_manage::common::get_container());
        return m_protocol.network().send(data, ec);
    }

private:
    DBusConnection* m_connection = nullptr;
    transfer_client m_protocol;
};

struct tally {
    int handshakes = 0;
    int frames = 0;
    int pairs = 0;
    bool timed_out = false;
};

// One round of the flood, in this process (already the account).
tally flood(const std::string& admin_login)
{
    tally out;
    const auto deadline = clock_type::now() + round_deadline;
    const auto late = [&] { return out.timed_out = out.timed_out || clock_type::now() > deadline; };
    const bytes admin(admin_login.begin(), admin_login.end());

    for (int batch = 0; batch < handshake_batches && !late(); ++batch) {
        std::vector<std::unique_ptr<peer>> held;
        for (int i = 0; i < held_connections && !late(); ++i) {
            held.push_back(std::make_unique<peer>());
            peer& p = *held.back();
            if (p.connected() && p.open() && p.ask_container(admin))
                ++out.handshakes;
        }
        // All of them leave at once, none with a Close.
    }

    {
        peer p;
        const bytes login(big_frame_size, 'a');
        const bytes garbage(big_frame_size, 0xA5);
        if (p.connected() && p.open())
            for (int i = 0; i < big_frames && !late(); ++i) {
                out.frames += p.ask_container(login) ? 1 : 0;
                // An answer of any kind counts: the daemon read the bytes.
                p.send_raw(garbage);
                ++out.frames;
            }
    }

    {
        // As many again in flight at once, from as many connections: the
        // daemon's queue holds them all before it reads the first.
        std::vector<std::unique_ptr<peer>> senders;
        const bytes garbage(big_frame_size, 0x5A);
        for (int i = 0; i < big_frames && !late(); ++i) {
            senders.push_back(std::make_unique<peer>());
            if (senders.back()->connected() && senders.back()->open() && senders.back()->post_raw(garbage))
                ++out.frames;
        }
        // Each one's Close comes after its frame: once all are answered,
        // the daemon has read every frame.
        for (auto& p : senders)
            if (p->connected())
                p->close();
    }

    for (int c = 0; c < pair_connections && !late(); ++c) {
        peer p;
        if (!p.connected())
            continue;
        for (int i = 0; i < pairs_per_connection && !late(); ++i)
            if (p.open() && p.close())
                ++out.pairs;
    }
    return out;
}

// Runs a round in a child that drops to the account; its tally comes back
// through a pipe.
tally flood_as(const account& who, const std::string& admin_login)
{
    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0)
        throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork");
    if (child == 0) {
        ::close(pipe_fd[0]);
        tally out;
        if (::setgroups(0, nullptr) == 0 && ::setresgid(who.gid, who.gid, who.gid) == 0 &&
            ::setresuid(who.uid, who.uid, who.uid) == 0)
            out = flood(admin_login);
        const bool sent = ::write(pipe_fd[1], &out, sizeof(out)) == static_cast<ssize_t>(sizeof(out));
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_fd[1]);
    tally out;
    if (::read(pipe_fd[0], &out, sizeof(out)) != static_cast<ssize_t>(sizeof(out)))
        out = tally{};
    ::close(pipe_fd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return out;
}

// The daemon handles one message at a time: once it answers a probe sent
// after the round, it has seen every departure before it.
bool settle()
{
    bool served = false;
    for (int i = 0; i < 2; ++i) {
        peer probe;
        served = probe.connected() && probe.open() && probe.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return served;
}

void run_rounds(const char* title, const char* tunables)
{
    daemon_sandbox daemon;
    const account mallory = daemon.sandbox().add_account("mallory");
    // For the daemon alone: the bus and this process keep their own.
    if (tunables != nullptr)
        ::setenv("GLIBC_TUNABLES", tunables, 1);
    sandbox_process& run = daemon.start_daemon();
    if (tunables != nullptr)
        ::unsetenv("GLIBC_TUNABLES");
    settle();
    const double baseline = status_mib(run.pid(), "VmRSS");
    std::printf("\n%s\n", title);
    std::printf("  %-9s %9s %9s %9s %9s  %s\n", "round", "RSS MiB", "vs base", "vs prev", "peak MiB",
                "flood (handshakes, frames, pairs; served after)");
    std::printf("  %-9s %9.1f\n", "baseline", baseline);
    double previous = baseline;
    for (int round = 1; round <= rounds; ++round) {
        const tally t = flood_as(mallory, daemon.admin().login);
        const bool served = settle() && run.running();
        const double rss = status_mib(run.pid(), "VmRSS");
        std::printf("  %-9d %9.1f %+9.1f %+9.1f %9.1f  %d, %d, %d%s; %s\n", round, rss, rss - baseline, rss - previous,
                    status_mib(run.pid(), "VmHWM"), t.handshakes, t.frames, t.pairs, t.timed_out ? " (deadline)" : "",
                    served ? "served" : "NOT SERVED");
        std::fflush(stdout);
        previous = rss;
        // An ended daemon is the finding: no more rounds.
        if (!run.running()) {
            std::printf("  the daemon ended (status %d): %s\n", run.status(), run.err().c_str());
            return;
        }
    }
}

// Each run in a child of its own: one sandbox per process, and libdbus and
// glibc read their settings once per process.
void in_child(const char* title, const char* tunables)
{
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            run_rounds(title, tunables);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "daemon_flood_bench: %s\n", e.what());
            std::fflush(stdout);
            ::_exit(1);
        }
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace

int main()
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "daemon_flood_bench: run it as root (it builds a sandbox)\n");
        return 1;
    }
    std::printf("nrvctld (test build) under a flood from an unregistered account, %d rounds\n", rounds);
    // Before the children inherit the buffer.
    std::fflush(stdout);
    in_child("glibc malloc as it comes", nullptr);
    in_child("glibc malloc, thresholds fixed (mmap and trim at 128 KiB)",
             "glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072");
    return 0;
}
